#include "platform/desktop/streamed_jpeg.hpp"

#include <algorithm>

#include "platform/desktop/pixel_buffers.hpp"

namespace zz::platform::desktop {

StreamedJpeg::StreamedJpeg(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                           std::uint32_t out_h, int quality)
    : in_w_(in_w), in_h_(in_h), quality_(quality), layout_(strip_layout(out_w, out_h)) {
  if (!layout_ || in_w == 0 || in_h == 0) return;
  plan_ = resize_plan(in_w, in_h, out_w, out_h, true);
  KeptEncoders& kept = kept_encoders();
  kept_lock_ = std::unique_lock(kept.mutex, std::try_to_lock);
  encoders_ = kept_lock_ ? &kept.parts : &own_;
  while (encoders_->size() < layout_->strips) {
    encoders_->push_back(std::make_unique<JpegEncoder>());
  }
  encoded_.assign(layout_->strips, zz::err(std::string()));
}

bool StreamedJpeg::start(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
                         PixelOrder order) {
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    // An image of another size is encoded after the capture, the usual way.
    if (plan_ && !started_ && !closed_ && width == in_w_ && height == in_h_) {
      pixels_ = pixels;
      order_ = order;
      resizer_.emplace(plan_, pixels_);
      started_.store(true);
      started = true;
    } else {
      closed_.store(true);
    }
  }
  changed_.notify_all();
  return started;
}

bool StreamedJpeg::begin_words(std::uint32_t width, std::uint32_t height,
                               const std::uint8_t* bgrx) {
  if (!start(width, height, bgrx, PixelOrder::bgrx)) return false;
  std::lock_guard lock(mutex_);
  in_words_ = true;
  return true;
}

void StreamedJpeg::begin(const RgbaImage& image) {
  start(image.width, image.height, image.pixels.data(), PixelOrder::rgbx);
}

void StreamedJpeg::ready(std::uint32_t rows) {
  bool wanted = false;
  {
    std::lock_guard lock(mutex_);
    if (rows > ready_.load()) ready_.store(rows);
    wanted = std::any_of(waiting_for_.begin(), waiting_for_.end(),
                         [&](std::uint32_t need) { return need <= rows; });
  }
  // Only when a strip can start: a woken thread that sleeps again takes a core from the
  // server while it copies.
  if (wanted) changed_.notify_all();
}

void StreamedJpeg::abandon() {
  std::unique_lock lock(mutex_);
  abandoned_ = true;
  closed_.store(true);
  changed_.notify_all();
  idle_.wait(lock, [&] { return readers_ == 0; });
}

void StreamedJpeg::end_words() {
  // The capture's memory is its own again once this returns: the strips left are made here, and
  // the ones other threads make are waited for.
  finish();
  work();
  const auto idle = [&] { return active_.load() == 0; };
  if (spin_until(idle)) return;
  std::unique_lock lock(mutex_);
  idle_.wait(lock, idle);
}

void StreamedJpeg::finish() {
  {
    std::lock_guard lock(mutex_);
    closed_.store(true);
  }
  changed_.notify_all();
}

void StreamedJpeg::work() {
  const auto begun = [&] { return started_.load() || closed_.load(); };
  if (!spin_until(begun)) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, begun);
  }
  if (!started_.load()) return;
  std::vector<std::uint32_t> needs;  // for each row of a strip, the rows it and those above read
  for (;;) {
    std::size_t i = 0;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= layout_->strips) return;
      i = next_++;
      ++active_;
    }
    make_strip(i, needs);
    std::lock_guard lock(mutex_);
    if (active_.fetch_sub(1) == 1) idle_.notify_all();
  }
}

bool StreamedJpeg::wait_for_rows(std::uint32_t needed) {
  // The next band is usually a few tens of microseconds away: polled for before sleeping.
  const auto arrived = [&] { return ready_.load() >= needed || closed_.load(); };
  if (!arrived()) spin_until(arrived);
  std::unique_lock lock(mutex_);
  if (!arrived()) {
    waiting_for_.push_back(needed);
    changed_.wait(lock, arrived);
    waiting_for_.erase(std::find(waiting_for_.begin(), waiting_for_.end(), needed));
  }
  if (abandoned_ || ready_ < needed) return false;
  ++readers_;
  return true;
}

void StreamedJpeg::make_strip(std::size_t i, std::vector<std::uint32_t>& needs) {
  const std::uint32_t top = layout_->top(i);
  const std::uint32_t end = top + layout_->rows(i);
  JpegEncoder& encoder = *(*encoders_)[i];
  const std::size_t out_row = std::size_t{layout_->width} * 4;
  encoder.scratch.resize(out_row * layout_->rows(i));
  if (!encoder.by_rows) encoder.by_rows = std::make_unique<RowJpegEncoder>();
  RowJpegEncoder& jpeg = *encoder.by_rows;
  jpeg.start(layout_->width, end - top, quality_, order_);
  // The strip's rows are resized and encoded as the rows they read come in, so once the last
  // of those is in only its last few rows are left to do.
  needs.clear();
  for (std::uint32_t y = top; y < end; ++y) {
    needs.push_back(std::max(needs.empty() ? 0 : needs.back(), resizer_->source_rows(y, y + 1)));
  }
  for (std::uint32_t done = top; done < end;) {
    if (!wait_for_rows(needs[done - top])) return;
    std::uint32_t upto = done + 1;
    const std::uint32_t ready = ready_.load();
    while (upto < end && needs[upto - top] <= ready) ++upto;
    std::uint8_t* made = encoder.scratch.data() + (done - top) * out_row;
    resizer_->rows(done, upto, made, encoder.resize_row);
    {
      std::lock_guard lock(mutex_);
      if (--readers_ == 0) idle_.notify_all();
    }
    jpeg.write(made, upto - done, out_row);
    done = upto;
  }
  encoded_[i] = jpeg.finish();
  std::lock_guard lock(mutex_);
  ++made_;
}

std::optional<Result<std::vector<std::uint8_t>, std::string>> StreamedJpeg::result(
    const RgbaImage& image) {
  std::optional<Result<std::vector<std::uint8_t>, std::string>> out;
  bool whole = false;
  {
    std::lock_guard lock(mutex_);
    const bool same_pixels = in_words_ ? image.pixels.empty() : image.pixels.data() == pixels_;
    whole = started_ && !abandoned_ && made_ == layout_->strips && same_pixels &&
            image.width == in_w_ && image.height == in_h_;
  }
  if (whole) out = join_strips(*layout_, encoded_);
  // The usual way takes the kept encoders.
  if (kept_lock_) kept_lock_.unlock();
  return out;
}

}  // namespace zz::platform::desktop
