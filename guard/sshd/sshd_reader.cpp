/*
 * Turns one line of sshd's log into a verdict. Framing the line, reading its message and counting
 * it come in that order, and the line gives an empty verdict as soon as one step has nothing to
 * pass on. The attempt counter lives as long as the reader, so a verdict can depend on lines read
 * before.
 */
#include "sshd_reader.hpp"

#include "attempt_counter.hpp"
#include "log_line.hpp"

namespace vekdor::sshd_watch {

namespace {

class sshd_reader final : public log_reader {
 public:
  sshd_reader(const detection& settings, std::uint32_t most_per_line)
      : settings(settings), attempts(most_per_line) {}

  line_verdict read(std::string_view text) override {
    // The watcher refused lines with control bytes before any reader.
    const std::optional<framed_message> framed = frame_checked_line(text);
    if (!framed) {
      return {};
    }
    // The process's slot is fetched while the message is read.
    attempts.prefetch(process_of(*framed));
    const std::optional<sshd_line> line = read_framed_line(*framed, settings);
    if (!line) {
      return {};
    }
    counted_line counted = attempts.count(*line);
    // Without an address there is nobody to report, so the kind is not looked at.
    if (counted.address.empty()) {
      return {};
    }
    switch (counted.kind) {
      case outcome::success:
        return {line_verdict::kind::login, std::move(counted.address), 0};
      case outcome::attempt:
      // Both kinds carry the counter's own number of failures, which need not be one per line.
      case outcome::follow_up:
        return {line_verdict::kind::failure, std::move(counted.address), counted.failures};
      case outcome::notice:
        break;
    }
    return {};
  }

 private:
  detection settings;
  attempt_counter attempts;
};

}  // namespace

std::unique_ptr<log_reader> make_sshd_reader(const detection& settings,
                                             std::uint32_t most_per_line) {
  return std::make_unique<sshd_reader>(settings, most_per_line);
}

}  // namespace vekdor::sshd_watch
