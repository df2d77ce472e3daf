// The native end of each page's event stream: lines appended on the main thread, written to the
// socket the engine reads as the pacer says, held while the socket is full or the page has not
// opened its stream yet.
#include <fmt/format.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/log.hpp"
#include "platform/webhost/host_internal.hpp"

namespace zz::platform::webhost {

namespace {

gboolean on_event_stream_due(gpointer data) {
  auto* s = static_cast<EventStream*>(data);
  s->soon = 0;
  if (s->watch == 0) s->flush();
  return G_SOURCE_REMOVE;
}

gboolean on_event_stream_writable(gint, GIOCondition, gpointer data) {
  auto* s = static_cast<EventStream*>(data);
  s->watch = 0;
  s->flush();
  return G_SOURCE_REMOVE;
}

}  // namespace

void EventStream::open(int write_fd) {
  close();
  fd = write_fd;
  pacer.reset();
  flush();
}

void EventStream::close() {
  if (watch != 0) g_source_remove(watch);
  watch = 0;
  if (soon != 0) g_source_remove(soon);
  soon = 0;
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void EventStream::line_came() {
  const std::int64_t wait_us = pacer.line_came(g_get_monotonic_time());
  // A full socket is waited for anyway; what comes meanwhile goes with the next write.
  if (watch != 0) return;
  if (wait_us == 0) {
    if (soon != 0) g_source_remove(soon);
    soon = 0;
    flush();
    return;
  }
  if (soon != 0) return;
  soon = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>((wait_us + 999) / 1000),
                            on_event_stream_due, this, nullptr);
}

void EventStream::flush() {
  while (fd >= 0 && out.size() > 0) {
    const std::string_view pending = out.pending();
    const ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out.consume(static_cast<std::size_t>(n));
      pacer.wrote(g_get_monotonic_time());
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (watch == 0) watch = g_unix_fd_add(fd, G_IO_OUT, on_event_stream_writable, this);
      break;
    } else {
      // The engine dropped the stream; the rest waits for the page to open it again.
      close();
    }
  }
}

// One line onto the event stream of the page addressed, if it is still the one shown. A page that
// has let its stream fill up to the bound is stuck: it is loaded again.
void Host::Impl::append_line(const std::string& label, std::uint64_t generation, std::string line) {
  WindowRec* w = find(label);
  if (w == nullptr || w->generation != generation) return;
  if (!w->events.out.append(line)) {
    log::error(kLogTarget,
               fmt::format("the page of window {} has not read its last {} bytes; it is loaded "
                           "again",
                           w->label, w->events.out.size()));
    new_page(*w);
    webkit_web_view_reload(w->view);
    return;
  }
  w->events.line_came();
}

void Host::Impl::deliver_event(WindowRec& w, const std::string& event, const std::string& payload) {
  auto it = w.listening.find(event);
  if (it == w.listening.end() || it->second <= 0) return;
  append_line(w.label, w.generation, stream_line(kEventLine, json_string(event) + "," + payload));
}

}  // namespace zz::platform::webhost
