#pragma once

// Replies built by hand the way hiredis lays them out (strings NUL-terminated
// after `len` bytes), for tests of code that reads them.

#include <hiredis/hiredis.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace vesk_test {

// Owns hand-built replies and the bytes they point at; pointers stay valid
// for the builder's lifetime (deque never moves its elements).
class ReplyBuilder {
public:
    redisReply* integer(long long value) {
        redisReply* reply = blank(REDIS_REPLY_INTEGER);
        reply->integer = value;
        return reply;
    }
    redisReply* bulk(std::string_view text) { return with_text(REDIS_REPLY_STRING, text); }
    redisReply* status(std::string_view text) { return with_text(REDIS_REPLY_STATUS, text); }
    redisReply* error(std::string_view text) { return with_text(REDIS_REPLY_ERROR, text); }
    redisReply* nil() { return blank(REDIS_REPLY_NIL); }
    redisReply* array(std::vector<redisReply*> items) {
        redisReply* reply = blank(REDIS_REPLY_ARRAY);
        element_lists_.push_back(std::move(items));
        reply->elements = element_lists_.back().size();
        reply->element = element_lists_.back().empty() ? nullptr : element_lists_.back().data();
        return reply;
    }

private:
    redisReply* blank(int type) {
        replies_.push_back(redisReply{});
        replies_.back().type = type;
        return &replies_.back();
    }
    redisReply* with_text(int type, std::string_view text) {
        redisReply* reply = blank(type);
        texts_.emplace_back(text);  // std::string keeps a NUL after the last byte
        reply->str = texts_.back().data();
        reply->len = texts_.back().size();
        return reply;
    }

    std::deque<redisReply> replies_;
    std::deque<std::string> texts_;
    std::deque<std::vector<redisReply*>> element_lists_;
};

}  // namespace vesk_test
