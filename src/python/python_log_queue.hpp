#pragma once

// A log sink that keeps a client's lines until the binding, holding the
// interpreter lock again after a call, hands them to Python's logging. Lines
// are therefore never emitted from a thread that runs without the lock, in
// the middle of I/O or while the interpreter shuts down.

#include <pybind11/pybind11.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::python {

class PythonLogQueue final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Hands every kept line to logging.getLogger(`logger_name`), oldest
    // first. Call with the interpreter lock held. Never throws: a failing
    // logging call is reported as unraisable and the rest are dropped.
    void emit_pending(const char* logger_name) noexcept {
        if (!pending_.load(std::memory_order_acquire)) return;
        std::vector<std::pair<int, std::string>> lines;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines.swap(lines_);
            pending_.store(false, std::memory_order_release);
        }
        try {
            pybind11::object logger = pybind11::module_::import("logging").attr("getLogger")(logger_name);
            for (auto& [level, text] : lines) logger.attr("log")(level, "%s", text);
        } catch (pybind11::error_already_set& failure) {
            failure.discard_as_unraisable("vesk log forwarding");
        }
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.emplace_back(python_level(message.level), std::string(message.payload.data(), message.payload.size()));
        pending_.store(true, std::memory_order_release);
    }
    void flush_() override {}

private:
    static int python_level(spdlog::level::level_enum level) noexcept {
        switch (level) {
            case spdlog::level::trace:
            case spdlog::level::debug: return 10;
            case spdlog::level::info: return 20;
            case spdlog::level::warn: return 30;
            case spdlog::level::err: return 40;
            default: return 50;
        }
    }

    std::vector<std::pair<int, std::string>> lines_;  // guarded by base_sink's mutex_
    std::atomic<bool> pending_{false};
};

}  // namespace vesk::python
