// wmping: a window manager of the smallest kind for the benchmark (scripts/bench runs it on
// its own Xvfb display). It maps every top-level window that asks to be mapped and sends
// the first one a _NET_WM_PING every 50 ms, as a desktop does to find out whether a window
// still answers; the client answers by sending the message back to the root window.
//
//   wmping    prints "mapped WINDOW SECONDS" when the first window is mapped (SECONDS on
//             CLOCK_MONOTONIC, the clock of Python's time.monotonic()), then pings it until
//             standard input ends or reads "stop", and prints
//             "pings SENT ANSWERED LONGEST_MS": LONGEST_MS is the longest time a ping went
//             unanswered (one still unanswered at the end counts until then).
//             "reset" on standard input prints the same line for the time since the start
//             or the last reset and starts the counts again (a ping still unanswered counts
//             from when it was sent), so that one phase of a run can be measured alone.
//
// It judges nothing; exit code 1 when no display can be opened or another manager runs.
#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = r != nullptr ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return atom;
}

// Prints the pings line; the pings still unanswered count until now.
void Report(const std::map<uint32_t, double>& waiting, uint32_t sent, uint32_t answered, double longest) {
  const double now = Now();
  for (const auto& [serial, when] : waiting) longest = std::max(longest, now - when);
  std::printf("pings %u %u %.1f\n", sent, answered, longest * 1000);
  std::fflush(stdout);
}

}  // namespace

int main() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "wmping: no display\n");
    return 1;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
  if (xcb_generic_error_t* e = xcb_request_check(
          c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask))) {
    std::fprintf(stderr, "wmping: another window manager runs\n");
    std::free(e);
    return 1;
  }
  const xcb_atom_t protocols = Atom(c, "WM_PROTOCOLS");
  const xcb_atom_t ping = Atom(c, "_NET_WM_PING");
  std::printf("ready\n");
  std::fflush(stdout);

  xcb_window_t target = XCB_WINDOW_NONE;
  std::map<uint32_t, double> waiting;  // ping serial -> when sent
  uint32_t sent = 0, answered = 0, serial = 0;  // serial: never reset, so no two pings share one
  uint32_t countedFrom = 1;                      // the first serial the answered count counts
  double longest = 0, nextPing = 0;
  constexpr double kInterval = 0.05;
  bool running = true;
  while (running) {
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const double now = Now();
    int timeout = -1;
    if (target != XCB_WINDOW_NONE) timeout = std::max(0, static_cast<int>((nextPing - now) * 1000) + 1);
    poll(fds, 2, timeout);
    if ((fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char line[64];
      const ssize_t n = read(STDIN_FILENO, line, sizeof line);
      if (n > 0 && std::strncmp(line, "reset", 5) == 0) {
        Report(waiting, sent, answered, longest);
        sent = answered = 0;
        longest = 0;
        countedFrom = serial + 1;
      } else if (n <= 0 || std::strncmp(line, "stop", 4) == 0) {
        running = false;
      }
    }
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      switch (event->response_type & 0x7f) {
        case XCB_MAP_REQUEST: {
          const auto* m = reinterpret_cast<xcb_map_request_event_t*>(event);
          xcb_map_window(c, m->window);
          if (target == XCB_WINDOW_NONE) {
            target = m->window;
            nextPing = Now();
            std::printf("mapped %u %.6f\n", target, Now());
            std::fflush(stdout);
          }
          break;
        }
        case XCB_CONFIGURE_REQUEST: {
          const auto* r = reinterpret_cast<xcb_configure_request_event_t*>(event);
          uint32_t values[7];
          int n = 0;
          uint16_t fields = 0;
          const auto add = [&](uint16_t field, uint32_t value) {
            if ((r->value_mask & field) == 0) return;
            fields |= field;
            values[n++] = value;
          };
          add(XCB_CONFIG_WINDOW_X, static_cast<uint32_t>(r->x));
          add(XCB_CONFIG_WINDOW_Y, static_cast<uint32_t>(r->y));
          add(XCB_CONFIG_WINDOW_WIDTH, r->width);
          add(XCB_CONFIG_WINDOW_HEIGHT, r->height);
          add(XCB_CONFIG_WINDOW_BORDER_WIDTH, r->border_width);
          add(XCB_CONFIG_WINDOW_SIBLING, r->sibling);
          add(XCB_CONFIG_WINDOW_STACK_MODE, r->stack_mode);
          xcb_configure_window(c, r->window, fields, values);
          break;
        }
        case XCB_CLIENT_MESSAGE: {
          const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
          if (m->type == protocols && m->format == 32 && m->data.data32[0] == ping) {
            const auto it = waiting.find(m->data.data32[1]);
            if (it != waiting.end()) {
              longest = std::max(longest, Now() - it->second);
              if (it->first >= countedFrom) ++answered;  // of the pings sent since the reset
              waiting.erase(it);
            }
          }
          break;
        }
        default:
          break;
      }
      std::free(event);
    }
    if (xcb_connection_has_error(c)) break;
    if (target != XCB_WINDOW_NONE && Now() >= nextPing) {
      xcb_client_message_event_t m{};
      m.response_type = XCB_CLIENT_MESSAGE;
      m.format = 32;
      m.window = target;
      m.type = protocols;
      m.data.data32[0] = ping;
      m.data.data32[1] = ++serial;  // the timestamp field: the reply carries it back
      m.data.data32[2] = target;
      waiting[serial] = Now();
      ++sent;
      xcb_send_event(c, 0, target, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&m));
      nextPing += kInterval;
    }
    xcb_flush(c);
  }
  Report(waiting, sent, answered, longest);
  xcb_disconnect(c);
  return 0;
}
