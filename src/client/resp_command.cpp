/*
 * Sizes RESP commands and writes them straight into a string. The static size functions mirror the
 * writing methods byte for byte; the constructor grows the string by the computed total, and each
 * write moves next_ forward through that space. The caller must add up the sizes of exactly the
 * writes it then makes, as encode_command does.
 */
#include "resp_command.hpp"

#include <charconv>
#include <cstring>

namespace vesk {

namespace {

std::size_t decimal_length(std::size_t value) noexcept {
    std::size_t length = 1;
    for (; value >= 10; value /= 10) ++length;
    return length;
}

}  // namespace

std::size_t RespWriter::header_size(std::size_t words) noexcept { return 1 + decimal_length(words) + 2; }

// For "EVALSHA", length 7, this is 1 + 1 + 2 + 7 + 2 = 13 bytes.
std::size_t RespWriter::word_size(std::size_t length) noexcept { return 1 + decimal_length(length) + 2 + length + 2; }

std::size_t RespWriter::decimal_word_size(std::size_t value) noexcept { return word_size(decimal_length(value)); }

RespWriter::RespWriter(std::string& out, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + size);
    // Taken after the resize, which may move the buffer. Growing the string again while the writer
    // is in use could leave both pointers dangling.
    next_ = out.data() + start;
    end_ = next_ + size;
}

void RespWriter::header(std::size_t words) noexcept {
    *next_++ = '*';
    decimal(words);
    line_end();
}

void RespWriter::word(std::string_view text) noexcept {
    *next_++ = '$';
    decimal(text.size());
    line_end();
    std::memcpy(next_, text.data(), text.size());
    next_ += text.size();
    line_end();
}

void RespWriter::decimal_word(std::size_t value) noexcept {
    // The largest 64-bit value, 18446744073709551615, has 20 digits.
    char digits[20];
    const char* const end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    word(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void RespWriter::decimal(std::size_t value) noexcept { next_ = std::to_chars(next_, end_, value).ptr; }

void RespWriter::line_end() noexcept {
    next_[0] = '\r';
    next_[1] = '\n';
    next_ += 2;
}

void encode_command(std::string& out, const std::vector<std::string_view>& words) {
    std::size_t size = RespWriter::header_size(words.size());
    for (std::string_view word : words) size += RespWriter::word_size(word.size());
    RespWriter writer(out, size);
    writer.header(words.size());
    for (std::string_view word : words) writer.word(word);
}

}  // namespace vesk
