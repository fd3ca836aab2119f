/*
 * Sends console lines to one replaceable sink for the whole process. console() hands out shared
 * ownership, so a caller in the middle of a write keeps its sink alive when setConsole() swaps in
 * another.
 */
#include "KestrovaPlatform/Base/Console.h"

#include <cstdio>

namespace kestrova {

void StandardConsole::writeOutputLine(const std::string& line) {
    // Held across both writes so that lines from several threads do not mix.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output may be buffered, so the line is pushed out at once; standard error is
    // unbuffered by default.
    std::fflush(stdout);
}

void StandardConsole::writeErrorLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

void CapturingConsole::writeOutputLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    output_.push_back(line);
}

void CapturingConsole::writeErrorLine(const std::string& line) {
    std::lock_guard lock(mutex_);
    error_.push_back(line);
}

std::vector<std::string> CapturingConsole::outputLines() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::vector<std::string> CapturingConsole::errorLines() const {
    std::lock_guard lock(mutex_);
    return error_;
}

namespace {
std::mutex consoleMutex;
// Created on first use. It returns a reference to the slot itself, so callers hold consoleMutex
// while they read or replace it.
std::shared_ptr<ConsoleSink>& consoleSlot() {
    static std::shared_ptr<ConsoleSink> slot = std::make_shared<StandardConsole>();
    return slot;
}
} // namespace

std::shared_ptr<ConsoleSink> console() {
    std::lock_guard lock(consoleMutex);
    return consoleSlot();
}

void setConsole(std::shared_ptr<ConsoleSink> sink) {
    std::lock_guard lock(consoleMutex);
    // A null sink restores standard output and error, so console() does not answer null.
    consoleSlot() = sink ? std::move(sink) : std::make_shared<StandardConsole>();
}

} // namespace kestrova
