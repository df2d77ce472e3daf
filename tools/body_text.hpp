// What a fetched body is for the model: text decoded to UTF-8 by the character set it declares
// (a byte-order mark, the Content-Type's charset, an HTML <meta> or XML declaration) or, where it
// declares none, by what its bytes show; or, for a body that is not text, a description of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zz::tools {

// The media type of a Content-Type value (ASCII lower case, parameters and blanks removed), and
// its charset parameter (lower case, unquoted; empty when absent).
struct MediaType {
  std::string type;
  std::string charset;
};
MediaType parse_media_type(std::string_view content_type);

// True for a media type that names a kind of content that is never text (an image, audio, an
// archive...); false for text types and for those that say nothing (none, or
// application/octet-stream), whose body is looked at instead.
bool declared_binary(std::string_view media_type);

struct BodyText {
  bool is_text = true;
  std::string text;     // UTF-8 (for a text body)
  std::string charset;  // the character set the body was decoded by (for a text body)
};

// Decodes `body` as `content_type` says, or describes it when it is not text.
BodyText body_text(std::string_view body, std::string_view content_type);

// "binary content ({type}, {size}), not shown as text", the model's view of a body that is not
// text; `size` says what is known of its length.
std::string binary_description(std::string_view media_type, std::string_view size);

}  // namespace zz::tools
