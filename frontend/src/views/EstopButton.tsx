// The top bar's emergency-stop button: stops everything, or, once latched, lifts the stop. It is
// never disabled, so a click while a call is still open simply sends the command again. Its hint
// is drawn by the page (data-tip): the web view's own tooltip kept the old text after a click.
import { api } from "../lib/api";
import { latchMark } from "../lib/latch";

export interface EstopButtonProps {
  latched: boolean;
  onChange: (latched: boolean) => void;
}

export function EstopButton({ latched, onChange }: EstopButtonProps) {
  const onClick = () => {
    // A failure leaves the button as it was; the "estop" event reports any change made elsewhere.
    // A reply that comes after an event says less than the event: the latch is the event's.
    const current = latchMark();
    if (latched) {
      api.resumeAfterEstop().then(
        () => current() && onChange(false),
        () => {},
      );
    } else {
      api.emergencyStop().then(
        () => current() && onChange(true),
        () => {},
      );
    }
  };
  return latched ? (
    <button className="estop latched" data-tip="Emergency stop is active. Click to resume." onClick={onClick}>
      ■ STOPPED — Resume
    </button>
  ) : (
    <button className="estop" data-tip="Emergency stop: cancel everything now" onClick={onClick}>
      ■ E-STOP
    </button>
  );
}
