/* SPDX-License-Identifier: MIT */
/* A stand-in for the desktop's notification service, for tests: owns
   org.freedesktop.Notifications on the session bus and records each Notify
   call as one line on standard output. Used by host/bus/desktop_notification's
   tests and inside the booted system (tests/system/inside.sh).

   Usage: fake_notifications answer|silent
     answer  replies to each call with the id 1, 2, ...
     silent  records the call and never replies
   Prints "ready" once the name is ours; exits 2 when the bus or the name is
   not to be had, and ends on SIGTERM or when the bus goes. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <systemd/sd-bus.h>

static int silent;
static uint32_t next_id = 1;

static int on_notify(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  (void)userdata;
  (void)error;
  const char *app, *icon, *summary, *body;
  uint32_t replaces;
  int32_t expire;
  char** actions = NULL;
  unsigned n_actions = 0, n_hints = 0;
  int r = sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
  if (r < 0) return r;
  r = sd_bus_message_read_strv(m, &actions);
  if (r < 0) return r;
  for (char** a = actions; a && *a; ++a) {
    ++n_actions;
    free(*a);
  }
  free(actions);
  r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_skip(m, "{sv}")) > 0) ++n_hints;
  if (r < 0) return r;
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  r = sd_bus_message_read(m, "i", &expire);
  if (r < 0) return r;
  printf("Notify app=%s replaces=%u icon=%s summary=%s body=%s actions=%u hints=%u expire=%d\n",
         app, replaces, icon, summary, body, n_actions, n_hints, expire);
  fflush(stdout);
  if (silent) {
    /* Handled, and the call kept unanswered: returning 0 would make sd-bus
       answer "unknown method" itself. */
    sd_bus_message_ref(m);
    return 1;
  }
  return sd_bus_reply_method_return(m, "u", next_id++);
}

static const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", on_notify, 0),
    SD_BUS_VTABLE_END,
};

int main(int argc, char** argv) {
  if (argc != 2 || (strcmp(argv[1], "answer") != 0 && strcmp(argv[1], "silent") != 0)) {
    fprintf(stderr, "usage: fake_notifications answer|silent\n");
    return 2;
  }
  silent = strcmp(argv[1], "silent") == 0;
  sd_bus* bus = NULL;
  int r = sd_bus_open_user(&bus);
  if (r >= 0)
    r = sd_bus_add_object_vtable(bus, NULL, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", vtable, NULL);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
  if (r < 0) {
    fprintf(stderr, "fake_notifications: %s\n", strerror(-r));
    return 2;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, NULL);
    if (r < 0) break;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
