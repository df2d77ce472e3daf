// Large pixel buffers kept between screenshots, and the split of pixel work over a few cores.
// A run takes screenshot after screenshot of the same sizes, and a fresh multi-megabyte buffer
// costs a page fault for every 4 KiB of it: on a virtual machine that alone took longer than
// capturing, resizing and encoding together.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace zz::platform::desktop {

// A buffer of exactly `bytes` bytes whose contents are unspecified (a kept one when it fits).
std::vector<std::uint8_t> take_pixel_buffer(std::size_t bytes);

// Keeps `buffer` for a later take; the few largest are kept, the rest freed.
void give_back_pixel_buffer(std::vector<std::uint8_t>&& buffer);

// Frees every kept buffer and ends the kept worker threads (when the computer is no longer in
// use).
void release_pixel_buffers();

// How many threads pixel work runs on: a few cores, not the whole machine.
std::size_t pixel_workers();

// Runs part(0) .. part(parts - 1) on up to pixel_workers() threads, the calling one among them,
// and returns when every part has finished.
void run_parts(std::size_t parts, const std::function<void(std::size_t)>& part);

// Polls `done` for a short while and returns true as soon as it holds; false when the while is
// over first (the caller then sleeps on its condition variable). Waits inside a screenshot are
// short (the next band of rows, the last strip), and a thread put to sleep and woken again on a
// busy virtual machine takes longer than the wait itself. The first polls keep the core, the
// later ones yield it to whatever else wants to run.
bool spin_until(const std::function<bool()>& done,
                std::chrono::microseconds budget = std::chrono::microseconds(2000));

// Runs `lead` on the calling thread while `work` runs on up to `helpers` other threads (fewer
// when threads cannot be had), and returns when every one has returned. A helper that has not
// started by the time `lead` returns may not run at all: `work` hands out its own parts, and
// `lead` takes what is left.
void run_beside(std::size_t helpers, const std::function<void()>& work,
                const std::function<void()>& lead);

}  // namespace zz::platform::desktop
