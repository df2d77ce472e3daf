// encode_resized_jpeg of a capture made while the capture still comes in: a strip starts as soon
// as the capture's rows that its resize reads are final, so most of the encoding hides behind the
// capture. The strips and their joining are encode_resized_jpeg's, and so are the bytes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/desktop/desktop_backend.hpp"
#include "platform/desktop/image_resize.hpp"
#include "platform/desktop/jpeg_encoder.hpp"
#include "platform/desktop/jpeg_strips.hpp"

namespace zz::platform::desktop {

class StreamedJpeg final : public CaptureRows {
 public:
  // For a capture of in_w×in_h resized to out_w×out_h.
  StreamedJpeg(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w, std::uint32_t out_h,
               int quality);

  // The capture's own memory is read where it lies: no RGBA copy of the frame is made.
  bool begin_words(std::uint32_t width, std::uint32_t height, const std::uint8_t* bgrx) override;
  void end_words() override;
  void begin(const RgbaImage& image) override;
  void ready(std::uint32_t rows) override;
  void abandon() override;

  // The capture has returned: strips still waiting for rows stop waiting.
  void finish();

  // One thread's share: the next strip while there is one whose rows come; strips go out top to
  // bottom, the order the rows arrive in.
  void work();

  // How many strips the JPEG is made of; 0 when it is too small to split (then nothing is
  // encoded while the capture comes in).
  std::size_t strips() const { return plan_ ? layout_->strips : 0; }

  // Once no thread is in work() any more: the JPEG, when every strip was made from the pixels
  // the capture returned in `image` (or read in its own memory); nothing when the strips did not
  // start or did not all run on them (then the caller encodes the image the usual way).
  std::optional<Result<std::vector<std::uint8_t>, std::string>> result(const RgbaImage& image);

 private:
  // Starts the strips over `pixels` when the capture has the expected size.
  bool start(std::uint32_t width, std::uint32_t height, const std::uint8_t* pixels,
             PixelOrder order);
  // Strip `i`, resized and encoded as the rows it reads come in; left unfinished when they do
  // not all come.
  void make_strip(std::size_t i, std::vector<std::uint32_t>& needs);
  // Waits until rows [0, needed) are final; false when they never will be.
  bool wait_for_rows(std::uint32_t needed);

  const std::uint32_t in_w_;
  const std::uint32_t in_h_;
  const int quality_;
  const std::optional<StripLayout> layout_;
  std::shared_ptr<const ResizePlan> plan_;  // null: no strips for this size
  std::unique_lock<std::mutex> kept_lock_;
  JpegEncoders own_;
  JpegEncoders* encoders_ = nullptr;
  std::vector<Result<std::span<const std::uint8_t>, std::string>> encoded_;

  // Guards what follows; never held while pixels are read. The flags, the rows and the strips
  // in hand are also atomics, so that a thread polls for them without the lock (spin_until)
  // before it sleeps; they change only under the lock.
  std::mutex mutex_;
  std::condition_variable changed_;   // the rows, the start or the close: for the strips
  std::condition_variable idle_;      // no strip reads the rows, or none is in hand
  std::atomic<bool> started_{false};  // begin gave an image of the expected size
  bool in_words_ = false;             // ...in the capture's own memory
  std::atomic<bool> closed_{false};   // no more rows will come
  bool abandoned_ = false;            // the rows told of are not the result's
  const std::uint8_t* pixels_ = nullptr;
  PixelOrder order_ = PixelOrder::rgbx;
  std::optional<TriangleResizer> resizer_;
  std::atomic<std::uint32_t> ready_{0};
  std::vector<std::uint32_t> waiting_for_;  // the rows each sleeping strip needs
  std::size_t readers_ = 0;                 // strips being made from the rows now
  std::size_t next_ = 0;                    // the next strip to hand out
  std::atomic<std::size_t> active_{0};      // strips handed out and not yet left
  std::size_t made_ = 0;
};

}  // namespace zz::platform::desktop
