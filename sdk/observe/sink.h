// Where the library's records go: to the installed sink or to standard error
// as FormatLogRecord's line, and how durations are written in them.
#pragma once

#include <chrono>
#include <string>

#include "sdk/observe.h"

namespace velkora::sdk::internal {

// Hands a record to the installed sink (or the default).
void Emit(LogRecord record);

// A duration in milliseconds with three decimals ("12.345"), as the trace's
// fields and the statistics' table write it.
std::string Micros(std::chrono::microseconds d);

}  // namespace velkora::sdk::internal
