#pragma once

// A log sink that keeps a client's lines until the binding, holding the
// interpreter lock again after a call, hands them to Python's logging. Lines
// are therefore never emitted from a thread that runs without the lock, in
// the middle of I/O or while the interpreter shuts down.

#include <pybind11/pybind11.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstddef>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vesk::python {

class PythonLogQueue final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Hands every kept line to logging.getLogger(`logger_name`), oldest
    // first. Call with the interpreter lock held. A logging call that fails
    // with an Exception is reported as unraisable and the rest are dropped,
    // as logging itself does; one that raises any other BaseException
    // (KeyboardInterrupt from Ctrl-C, SystemExit) throws it on as
    // pybind11::error_already_set, for the caller to raise, and the lines not
    // handed over yet are kept for the next call.
    void emit_pending(const char* logger_name) {
        if (!pending_.load(std::memory_order_acquire)) return;
        std::vector<std::pair<int, std::string>> lines;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines.swap(lines_);
            pending_.store(false, std::memory_order_release);
        }
        std::size_t next = 0;
        try {
            pybind11::object logger = pybind11::module_::import("logging").attr("getLogger")(logger_name);
            for (; next < lines.size(); ++next) logger.attr("log")(lines[next].first, "%s", lines[next].second);
        } catch (pybind11::error_already_set& failure) {
            if (failure.matches(PyExc_Exception)) {
                failure.discard_as_unraisable("vesk log forwarding");
                return;
            }
            keep_unsent(lines, next + 1);
            throw;
        }
    }

protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        lines_.emplace_back(python_level(message.level), std::string(message.payload.data(), message.payload.size()));
        pending_.store(true, std::memory_order_release);
    }
    void flush_() override {}

private:
    // Puts lines[from:] back ahead of the lines kept since they were taken.
    void keep_unsent(std::vector<std::pair<int, std::string>>& lines, std::size_t from) {
        if (from >= lines.size()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.insert(lines_.begin(), std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(from)),
                      std::make_move_iterator(lines.end()));
        pending_.store(true, std::memory_order_release);
    }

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
