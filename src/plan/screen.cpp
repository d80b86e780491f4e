#include "plan/screen.h"

#include <chrono>

#include "plan/plan.h"
#include "plan/texts.h"

namespace plan {

std::string Screen::replanHint(const std::string&) {
    return ansi(text::kFailedRowsBack);
}

std::uint32_t Screen::ticks() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace plan
