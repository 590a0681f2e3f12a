/*
 * Builds the process-wide spdlog logger from a file sink and an optional coloured console sink,
 * and owns the shared mutex that LogTarget holds shared while it writes a line. The gate sits
 * behind a pointer so that a child process can swap in a fresh one without destroying a mutex that
 * may still count threads. Level and flushing are set once the new logger is the default, and the
 * first line is then written through it.
 */
#include "logging.hpp"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::log {

namespace {
constexpr const char* logger_name = "vesk";
const LogTarget process_default;
}  // namespace

namespace {
// Never destroyed: a replaced gate may still count threads of the parent.
std::shared_mutex* current_gate = new std::shared_mutex();
}  // namespace

std::shared_mutex& fork_gate() noexcept { return *current_gate; }

void renew_fork_gate() noexcept { current_gate = new std::shared_mutex(); }

void install_logger(const std::string& log_file, bool enable_console_logging) {
    if (spdlog::get(logger_name)) spdlog::drop(logger_name);
    try {
        std::vector<spdlog::sink_ptr> sinks;
        // False appends to an existing file; one that cannot be opened throws spdlog_ex, caught
        // below.
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink<std::mutex>>(log_file, false));
        if (enable_console_logging) {
            sinks.push_back(
                std::make_shared<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>>(
                    spdlog::color_mode::automatic));
        }
        spdlog::set_default_logger(std::make_shared<spdlog::logger>(logger_name, sinks.begin(), sinks.end()));
        spdlog::set_level(spdlog::level::debug);
        spdlog::flush_on(spdlog::level::debug);
        if (enable_console_logging) {
            process_default.info("Vesk logging initialized. Writing to console and {}", printable(log_file));
        } else {
            process_default.info("Vesk logging initialized. Writing to {}", printable(log_file));
        }
    } catch (const spdlog::spdlog_ex& failure) {
        std::cerr << "Log init failed: " << failure.what() << std::endl;
    }
}

}  // namespace vesk::log
