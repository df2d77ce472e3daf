// The top bar's emergency-stop button: stops everything, or, once latched, lifts the stop. It is
// never disabled, so a click while a call is still open simply sends the command again.
import { api } from "../lib/api";

export interface EstopButtonProps {
  latched: boolean;
  onChange: (latched: boolean) => void;
}

export function EstopButton({ latched, onChange }: EstopButtonProps) {
  const onClick = () => {
    // A failure leaves the button as it was; the "estop" event reports any change made elsewhere.
    if (latched) {
      api.resumeAfterEstop().then(
        () => onChange(false),
        () => {},
      );
    } else {
      api.emergencyStop().then(
        () => onChange(true),
        () => {},
      );
    }
  };
  return latched ? (
    <button className="estop latched" title="Emergency stop is active. Click to resume." onClick={onClick}>
      ■ STOPPED — Resume
    </button>
  ) : (
    <button className="estop" title="Emergency stop: cancel everything now" onClick={onClick}>
      ■ E-STOP
    </button>
  );
}
