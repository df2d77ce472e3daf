// The phone edition's onboarding: the four permissions that phone control needs, with what the
// accessibility access is used for. The app frame shows it only on that platform.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { ONBOARDED_KEY, phonePlugin, type CaptureAnswer, type PhoneStatus } from "./phonePlugin";

export const STATUS_POLL_MS = 1500;

const accessibilityDisclosure = {
  title: "How Zov Zuvid uses Accessibility",
  points: [
    "What it reads: while you run a task, the content of the screen in the app in front — text, buttons and their positions — and screenshots of the screen.",
    "What it does: taps, swipes, typing, Back, Home, Recents, Notifications and opening apps, to complete the task you gave it. It acts only on your instructions.",
    "Where the data goes: screen content is sent only to the AI provider you configured, with your own API key. Merq does not collect it or store it on any server.",
    "You stay in control: every action follows your approval settings; banking, payment and password apps always ask first; the red STOP bubble and the notification's Stop halt the agent at once.",
    "Zov Zuvid is not an accessibility tool for people with disabilities, and it is distributed outside Google Play.",
  ],
};

function captureText(a: CaptureAnswer): string {
  if (a.granted && a.singleApp) {
    return "Capture is limited to a single app: the agent will only see that app. Choose “Entire screen” next time.";
  }
  if (a.granted) return "Screen capture works for this session.";
  return "Screen capture was not allowed. The agent can still use the accessibility screenshot on Android 11+.";
}

function OnboardingStep({
  n,
  done,
  title,
  children,
}: {
  n: number;
  done: boolean;
  title: string;
  children: ReactNode;
}) {
  return (
    <div className={done ? "onb-step done" : "onb-step"}>
      <h2>
        <span className="onb-n">{done ? "✓" : n}</span> {title}
      </h2>
      {children}
    </div>
  );
}

export function PhoneSetupPage({ onDone }: { onDone: () => void }) {
  const [status, setStatus] = useState<PhoneStatus | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [consent, setConsent] = useState(false);
  const [captureMessage, setCaptureMessage] = useState<string | null>(null);
  const live = useRef(true);

  const refresh = useCallback(() => {
    phonePlugin.status().then(
      (s) => live.current && setStatus(s ?? {}),
      (e) => live.current && setError(String(e)),
    );
  }, [live]);

  useEffect(() => {
    live.current = true;
    refresh();
    const timer = setInterval(refresh, STATUS_POLL_MS);
    const onVisible = () => {
      if (document.visibilityState === "visible") refresh();
    };
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      live.current = false;
      clearInterval(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [refresh, live]);

  // A plugin action, then a fresh status; a failure goes to the banner.
  const act = (action: () => Promise<unknown>) => () => {
    action().then(refresh, (e) => live.current && setError(String(e)));
  };

  const sdk = status?.sdkInt ?? 0;
  const notifications = status?.notificationsGranted === true;
  const accessibility = status?.accessibilityEnabled === true;
  const capture = status?.captureActive === true;
  const battery = status?.batteryUnrestricted === true;

  const testCapture = () => {
    phonePlugin.requestCapture().then(
      (a) => {
        if (!live.current) return;
        setCaptureMessage(captureText(a ?? {}));
        refresh();
      },
      (e) => live.current && setError(String(e)),
    );
  };

  const finish = () => {
    localStorage.setItem(ONBOARDED_KEY, "1");
    onDone();
  };

  return (
    <div className="page onboarding">
      <h1>Set up phone control</h1>
      <p className="muted">
        Zov Zuvid can operate apps on this phone for you. Android needs a few permissions first; you can change them
        any time in Settings → Phone setup.
      </p>
      {error ? <div className="banner danger">{error}</div> : null}

      <OnboardingStep n={1} done={notifications} title="Notifications">
        <p>While the agent controls the phone, an ongoing notification shows it, with a Stop button.</p>
        {!notifications ? (
          <button
            onClick={act(sdk >= 33 ? phonePlugin.requestNotifications : phonePlugin.openNotificationSettings)}
          >
            Allow notifications
          </button>
        ) : null}
      </OnboardingStep>

      <OnboardingStep n={2} done={accessibility} title="Allow phone control (Accessibility)">
        <div className="disclosure" role="region" aria-label={accessibilityDisclosure.title}>
          <h3>{accessibilityDisclosure.title}</h3>
          <ul>
            {accessibilityDisclosure.points.map((p) => (
              <li key={p}>{p}</li>
            ))}
          </ul>
          <label className="check">
            <input
              type="checkbox"
              checked={consent || accessibility}
              onChange={(e) => setConsent(e.target.checked)}
            />
            {" I understand and want Zov Zuvid to control my phone when I ask it to."}
          </label>
        </div>
        {!accessibility ? (
          <>
            <ol className="onb-howto">
              <li>
                {"Tap "}
                <b>Open Accessibility settings</b>
                {", then "}
                <b>Installed apps</b>
                {" (or "}
                <b>Downloaded apps</b>
                {") → "}
                <b>Zov Zuvid phone control</b>
                {" → turn it on."}
              </li>
              {status?.restrictedSettingsLikely ? (
                <li>
                  {"If Android says "}
                  <i>“Restricted setting”</i>
                  {" (apps installed outside Play on Android 13+): open "}
                  <b>App info</b>
                  {" → tap "}
                  <b>⋮</b>
                  {" (top right) → "}
                  <b>Allow restricted settings</b>
                  {" → confirm, then come back and turn the service on."}
                </li>
              ) : null}
            </ol>
            <div className="row">
              <button className="primary" disabled={!consent} onClick={act(phonePlugin.openAccessibilitySettings)}>
                Open Accessibility settings
              </button>
              <button onClick={act(phonePlugin.openAppInfo)}>Open App info</button>
            </div>
          </>
        ) : null}
      </OnboardingStep>

      <OnboardingStep n={3} done={capture} title="Screen capture">
        <p>
          {"The agent sees the screen through screenshots. Android asks for consent once per session; choose "}
          <b>Entire screen</b>
          {". A status-bar chip shows while capture is on, and tapping it or locking the screen stops it."}
        </p>
        <button onClick={testCapture}>{capture ? "Capture is on" : "Test screen capture"}</button>
        {captureMessage ? <p className="muted">{captureMessage}</p> : null}
      </OnboardingStep>

      <OnboardingStep n={4} done={battery} title="Battery">
        <p>
          Some phones stop background apps aggressively. “Unrestricted” battery use keeps a run alive while other apps
          are in front.
        </p>
        {!battery ? <button onClick={act(phonePlugin.openBatterySettings)}>Allow unrestricted battery</button> : null}
      </OnboardingStep>

      <section className="onb-limits muted">
        <h2>Good to know</h2>
        <ul>
          <li>
            Apps that block screenshots (banking, some password screens) look black to the agent; it will tell you
            instead of guessing.
          </li>
          <li>The agent cannot unlock the phone, and runs pause when the screen turns off.</li>
          <li>There is no shell on Android; file tools work in Zov Zuvid&apos;s own storage.</li>
          <li>If you touch the screen during a run, the agent pauses until you resume it.</li>
        </ul>
      </section>

      <div className="row">
        <button className="primary" onClick={finish}>
          {accessibility ? "Done" : "Skip for now"}
        </button>
      </div>
    </div>
  );
}
