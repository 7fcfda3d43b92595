/*
 * Turns a caller's call options into effects on a gRPC call. The builders wrap their arguments in
 * option values, which act at different moments: Bounded folds the timeouts into a child context,
 * ApplyBefore configures the grpc::ClientContext before the call starts, and ApplyAfter copies
 * results out of it once the call has ended. Each of them walks the whole list and passes over the
 * kinds it does not handle, so one list can serve all the steps.
 */
#include "sdk/call_options.h"

#include <algorithm>
#include <optional>
#include <type_traits>

#include <grpcpp/client_context.h>

#include "sdk/base/call_options.h"

namespace velkora::sdk {

// Sorts once so that each lookup is a binary search. The returned predicate owns its names and
// matches them exactly; an empty list matches nothing.
std::function<bool(std::string_view)> MethodsIn(std::vector<std::string> methods) {
  std::sort(methods.begin(), methods.end());
  return [methods = std::move(methods)](std::string_view method) {
    return std::binary_search(methods.begin(), methods.end(), method,
                              [](std::string_view a, std::string_view b) { return a < b; });
  };
}

CallOption WithMetadata(std::string key, std::string value) {
  return opt::MetadataEntry{std::move(key), std::move(value)};
}

CallOption WaitForReady(bool wait) { return opt::WaitForReady{wait}; }

CallOption WithTimeout(std::chrono::nanoseconds timeout) { return opt::Timeout{timeout}; }

CallOption WithCompression(grpc_compression_algorithm algorithm) {
  return opt::Compression{algorithm};
}

CallOption Header(Metadata* out) { return opt::Header{out}; }

CallOption Trailer(Metadata* out) { return opt::Trailer{out}; }

CallOption Peer(std::string* out) { return opt::Peer{out}; }

CallOption OnContext(std::function<void(grpc::ClientContext&)> before,
                     std::function<void(const grpc::ClientContext&)> after) {
  return opt::ContextHook{std::move(before), std::move(after)};
}

namespace internal {

Metadata ToMetadata(const std::multimap<grpc::string_ref, grpc::string_ref>& in) {
  Metadata out;
  for (const auto& [k, v] : in) {
    // A string_ref is a pointer and a length without a terminating NUL, so the size must be
    // passed. The copies let the result outlive the call.
    out.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

void ApplyBefore(const CallOptions& options, grpc::ClientContext& call) {
  for (const CallOption& option : options) {
    std::visit(
        [&call](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, opt::MetadataEntry>) {
            // Repeated entries add up, even under one key, whereas for the setters below the last
            // option in the list wins.
            call.AddMetadata(o.key, o.value);
          } else if constexpr (std::is_same_v<T, opt::WaitForReady>) {
            call.set_wait_for_ready(o.wait);
          } else if constexpr (std::is_same_v<T, opt::Compression>) {
            call.set_compression_algorithm(o.algorithm);
          } else if constexpr (std::is_same_v<T, opt::ContextHook>) {
            if (o.before) o.before(call);
          }
        },
        option.value());
  }
}

void ApplyAfter(const CallOptions& options, const grpc::ClientContext& call) {
  for (const CallOption& option : options) {
    // A null out pointer is skipped; otherwise the assignment replaces whatever the caller's map
    // held.
    if (auto* o = option.get<opt::Header>(); o && o->out) {
      *o->out = ToMetadata(call.GetServerInitialMetadata());
    } else if (auto* o = option.get<opt::Trailer>(); o && o->out) {
      *o->out = ToMetadata(call.GetServerTrailingMetadata());
    } else if (auto* o = option.get<opt::Peer>(); o && o->out) {
      *o->out = call.peer();
    } else if (auto* o = option.get<opt::ContextHook>(); o && o->after) {
      o->after(call);
    }
  }
}

Context Bounded(const Context& ctx, const CallOptions& options) {
  std::optional<std::chrono::nanoseconds> shortest;
  for (const CallOption& option : options) {
    if (auto* t = option.get<opt::Timeout>()) {
      // Timeouts of 5s and 2s leave 2s, whatever their order.
      shortest = shortest ? std::min(*shortest, t->value) : t->value;
    }
  }
  if (!shortest) return ctx;
  // A negative timeout counts as zero, which gives a child context that has already expired.
  return ctx.WithTimeout(std::chrono::duration_cast<Context::Clock::duration>(
      std::max(*shortest, std::chrono::nanoseconds(0))));
}

CallOptions WithoutTimeouts(const CallOptions& options) { return Without<opt::Timeout>(options); }

}  // namespace internal
}  // namespace velkora::sdk
