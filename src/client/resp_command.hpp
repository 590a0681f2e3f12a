#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Writes commands in RESP (an array of bulk strings) in place: the caller
// counts the bytes first with header_size and word_size, and the writer then
// fills exactly that many at the end of a string, with no piece built apart.
class RespWriter {
public:
    static std::size_t header_size(std::size_t words) noexcept;   // "*<words>\r\n"
    static std::size_t word_size(std::size_t length) noexcept;    // "$<length>\r\n<text>\r\n"
    static std::size_t decimal_word_size(std::size_t value) noexcept;

    // Grows `out` by `size` bytes, which the calls below then fill.
    RespWriter(std::string& out, std::size_t size);

    void header(std::size_t words) noexcept;
    void word(std::string_view text) noexcept;
    void decimal_word(std::size_t value) noexcept;

private:
    void decimal(std::size_t value) noexcept;
    void line_end() noexcept;

    char* next_;
    char* end_;
};

// RESP for one command, appended to `out`.
void encode_command(std::string& out, const std::vector<std::string_view>& words);

}  // namespace vesk
