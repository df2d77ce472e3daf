// The emergency-stop latch as the page shows it follows the program's last "estop" event. A reply
// (to the page's own press, or app_info) asked for before the latest event speaks of a moment the
// event has already replaced: a Resume from the tray right after a press would otherwise be undone
// by the press's late reply, showing a stop that nothing holds.

let events = 0;

// Every "estop" event goes through here.
export function latchEventSeen() {
  events++;
}

// Taken when a request goes out; `stillCurrent` is true while no event has come since.
export function latchMark(): () => boolean {
  const at = events;
  return () => events === at;
}
