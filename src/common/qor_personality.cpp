#include "common/qor_personality.hpp"

#include <mutex>
#include <random>

namespace qor {

const std::array<std::string_view, 12>& get_response_lines() {
  static const std::array<std::string_view, 12> lines{
      "Sensors warming up; the night shift has begun.",
      "Every process gets a fair look and a second glance.",
      "Quiet hosts make for short reports, and that is fine by me.",
      "Honey ports are set out; let us see who comes to taste.",
      "Counting sockets so that you do not have to.",
      "The log is open and the pen is steady.",
      "No alarm without a reason, no reason left unwritten.",
      "Keeping watch is a habit, not a chore.",
      "Fresh cues will travel as soon as there is news.",
      "Patience is half of detection; the other half is noticing.",
      "All instruments report for duty, one by one.",
      "Another day on the perimeter, another cup of coffee.",
  };
  return lines;
}

std::string get_response() {
  static std::mutex mutex;
  static std::mt19937 generator{std::random_device{}()};
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex);
    index = std::uniform_int_distribution<std::size_t>(0, get_response_lines().size() - 1)(generator);
  }
  return "Message from Obelon: " + std::string(get_response_lines()[index]);
}

}  // namespace qor
