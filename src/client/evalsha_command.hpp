#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vesk {

// The argument vector of one EVALSHA: "EVALSHA", the digest, the key count,
// the keys and the arguments, every element length-counted. The digest and
// the keys are referenced, not copied, and must outlive the command; the
// decimal texts belong to the command.
class EvalshaCommand {
public:
    EvalshaCommand(const std::string& sha, const std::vector<std::string>& keys, const std::vector<long long>& args);

    EvalshaCommand(const EvalshaCommand&) = delete;
    EvalshaCommand& operator=(const EvalshaCommand&) = delete;

    int size() const noexcept { return static_cast<int>(elements_.size()); }
    const char** elements() noexcept { return elements_.data(); }
    const std::size_t* lengths() const noexcept { return lengths_.data(); }

private:
    void append(const char* data, std::size_t length);
    void append_decimal(long long value);

    std::vector<char> decimals_;  // sized up front, so pointers into it stay valid
    std::size_t decimals_used_ = 0;
    std::vector<const char*> elements_;
    std::vector<std::size_t> lengths_;
};

}  // namespace vesk
