import { useCallback, useEffect, useRef, useState } from "react";
import {
  client,
  diagnostics,
  toAppError,
  useEventSubscription,
  type AppError,
  type AppInfo,
  type AuthStatus,
  type EngineStatus,
  type HistoryEntry,
  type Settings,
} from "../bridge";

export const ENGINE_AT_START: EngineStatus = { state: "starting", engine_version: null, message: null };

const ignore = () => undefined;

/** The members that answers and events replace, as they stand right now. */
export interface LiveStatus {
  settings: Settings | null;
  auth: AuthStatus | null;
  online: boolean;
  engine: EngineStatus;
}

export interface Startup {
  /** All three start-up answers of one attempt are in; never goes back. */
  running: boolean;
  failure: AppError | null;
  retry(): void;
  info: AppInfo | null;
  settings: Settings | null;
  auth: AuthStatus | null;
  online: boolean;
  engine: EngineStatus;
  history: HistoryEntry[];
  storeSettings(settings: Settings): void;
  storeAuth(auth: AuthStatus): void;
  storeEngine(engine: EngineStatus): void;
  storeHistory(history: HistoryEntry[]): void;
  /** A fresh account status from the service; a failure keeps the old one. */
  refreshAuth(): void;
  /** The live members as of now, ahead of the render that will show them. */
  live(): LiveStatus;
}

/**
 * Loads the start-up data and keeps the status the core pushes afterwards.
 * Each answer and each event is stored the moment it arrives, so whatever
 * arrives later wins: an "auth://changed" that comes between the answer of
 * `auth_status` and the last start-up answer is not undone by it.
 */
export function useStartup(): Startup {
  const [info, setInfo] = useState<AppInfo | null>(null);
  const [settings, setSettings] = useState<Settings | null>(null);
  const [auth, setAuth] = useState<AuthStatus | null>(null);
  const [online, setOnline] = useState(true);
  const [engine, setEngine] = useState<EngineStatus>(ENGINE_AT_START);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [running, setRunning] = useState(false);
  const [failure, setFailure] = useState<AppError | null>(null);

  // Written together with the state, read by callbacks that run before the
  // next render.
  const liveRef = useRef<LiveStatus>({ settings: null, auth: null, online: true, engine: ENGINE_AT_START });
  const attempt = useRef(0);

  const storeSettings = useCallback((s: Settings) => {
    liveRef.current.settings = s;
    setSettings(s);
  }, []);
  const storeAuth = useCallback((a: AuthStatus) => {
    liveRef.current.auth = a;
    setAuth(a);
  }, []);
  const storeOnline = useCallback((o: boolean) => {
    liveRef.current.online = o;
    setOnline(o);
  }, []);
  const storeEngine = useCallback((e: EngineStatus) => {
    liveRef.current.engine = e;
    setEngine(e);
  }, []);
  const live = useCallback(() => ({ ...liveRef.current }), []);

  const refreshAuth = useCallback(() => {
    client.authStatus(true).then(storeAuth, ignore);
  }, [storeAuth]);

  const load = useCallback(() => {
    const n = ++attempt.current;
    const current = () => n === attempt.current;
    const answers = [
      client.appInfo().then((i) => {
        if (!current()) return;
        setInfo(i);
        storeOnline(i.online);
        storeEngine(i.engine);
      }),
      client.settingsGet().then((s) => {
        if (current()) storeSettings(s);
      }),
      client.authStatus(false).then((a) => {
        if (current()) storeAuth(a);
      }),
    ];
    Promise.all(answers).then(
      () => {
        if (!current()) return;
        setRunning(true);
        client.historyList().then(setHistory, ignore);
        const now = liveRef.current;
        if (now.auth?.logged_in && now.online) refreshAuth();
      },
      (err) => {
        if (current()) setFailure(toAppError(err));
      },
    );
  }, [refreshAuth, storeAuth, storeEngine, storeOnline, storeSettings]);

  // The three start-up calls go out first, the subscriptions after them.
  useEffect(() => {
    load();
  }, [load]);

  useEventSubscription(client.on.authChanged, storeAuth);
  useEventSubscription(client.on.netStatus, (payload) => {
    storeOnline(payload.online);
    if (payload.online && liveRef.current.auth?.logged_in) refreshAuth();
    diagnostics.push("action", payload.online ? "net:online" : "net:offline");
  });
  useEventSubscription(client.on.engineStatus, (payload) => {
    storeEngine(payload);
    diagnostics.push("action", `engine:${payload.state}`);
  });

  const retry = useCallback(() => {
    setFailure(null);
    load();
  }, [load]);

  return {
    running,
    failure,
    retry,
    info,
    settings,
    auth,
    online,
    engine,
    history,
    storeSettings,
    storeAuth,
    storeEngine,
    storeHistory: setHistory,
    refreshAuth,
    live,
  };
}
