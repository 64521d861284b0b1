// `sentrelctl top`: the guard's live view in the terminal.
#pragma once

#include <string>
#include <vector>

namespace vekdor::sshd_watch {

// The screen for the guard's answer to `top` (its lines after "ok"), at most
// `width` columns by `height` lines, with `problem` (when not empty) shown
// in place of figures that could not be had. Plain text, no escapes.
std::vector<std::string> top_screen(const std::string& answer, int width, int height,
                                    const std::string& problem);

// Runs the view against the guard at `socket_path`. On a terminal: a full
// screen refreshed every second until `q` or a stop signal (Ctrl-C), which
// leave the terminal as it was; exit status 0 for q, 128+signal for a
// signal. Otherwise one plain-text screen of 80 columns, exit status 0, or
// 1 with the reason on stderr when the guard cannot be asked.
int run_top(const std::string& socket_path);

}  // namespace vekdor::sshd_watch
