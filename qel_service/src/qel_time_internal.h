// Internal view of the time functions: the conversions behind the "now" entry points, at a time
// the caller gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "qel_time.h"

namespace tessra::qel {

// ticks_to_milliseconds returns ticks * 1000 / rate modulo 2^32 (the product in 64 bits); 0 when
// rate is 0 or below.
uint32_t ticks_to_milliseconds(uint64_t ticks, long rate);

// format_date_time writes the GMT+8 time of `now` as kal_get_date_time does and returns
// snprintf's result.
int format_date_time(std::time_t now, char* buffer, std::size_t size);

// format_date_time_str writes the GMT+8 time of `now` as kal_get_date_time_str does and returns
// snprintf's result.
int format_date_time_str(std::time_t now, char* buffer, std::size_t size);

// read_rtc stores the UTC time of `now` into `out` (when not null) and logs it as RTC_GetTime does.
void read_rtc(std::time_t now, rtc_time_rec* out);

}  // namespace tessra::qel
