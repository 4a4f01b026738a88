import { useCallback, useEffect, useRef, useState } from "react";
import { useLatest } from "../bridge";
import { MAX_RECORDING_S, recordingToWav, wavDurationSeconds } from "./wav";

export type VoiceRecorderState =
  | { status: "idle" }
  | { status: "requesting" }
  | { status: "recording"; seconds: number; level: number }
  | { status: "processing" }
  | { status: "recorded"; wav: Uint8Array; url: string; seconds: number }
  | { status: "error"; message: string };

export const NO_RECORDING_TEXT = "Запись звука недоступна в этой версии Linux. Опишите проблему текстом.";
export const CONVERSION_FAILED_TEXT = "Не удалось обработать запись. Попробуйте записать ещё раз.";

const CONTAINERS = ["audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"];

export function microphoneErrorText(err: unknown): string {
  const name = err instanceof Error || (typeof err === "object" && err !== null) ? (err as { name?: unknown }).name : undefined;
  switch (name) {
    case "NotAllowedError":
    case "SecurityError":
      return "Нет доступа к микрофону. Разрешите его в настройках системы («Конфиденциальность → Микрофон») и попробуйте снова.";
    case "NotFoundError":
    case "OverconstrainedError":
      return "Микрофон не найден. Подключите микрофон и попробуйте снова.";
    case "NotReadableError":
      return "Микрофон занят другой программой. Закройте её и попробуйте снова.";
    default:
      return "Не удалось записать звук. Попробуйте ещё раз или опишите проблему текстом.";
  }
}

interface Live {
  stream: MediaStream | null;
  recorder: MediaRecorder | null;
  audio: AudioContext | null;
  meter: ReturnType<typeof setInterval> | null;
  url: string | null;
  /** Counts the attempts; a reset or a new start makes every earlier one stale. */
  attempt: number;
}

/**
 * Records a voice note from the microphone, at most 180 seconds, and turns
 * it into a 16 kHz mono WAV. `onRecorded` receives the bytes of each
 * finished recording. Disposal resets it, which frees the microphone.
 */
export function useVoiceRecorder(onRecorded: (wav: Uint8Array) => void) {
  const [state, setState] = useState<VoiceRecorderState>({ status: "idle" });
  const live = useRef<Live>({ stream: null, recorder: null, audio: null, meter: null, url: null, attempt: 0 });
  const callback = useLatest(onRecorded);

  const release = useCallback(() => {
    const l = live.current;
    if (l.meter !== null) clearInterval(l.meter);
    l.meter = null;
    l.stream?.getTracks().forEach((t) => t.stop());
    l.stream = null;
    void l.audio?.close().catch(() => undefined);
    l.audio = null;
  }, []);

  const revoke = useCallback(() => {
    const l = live.current;
    if (l.url) URL.revokeObjectURL(l.url);
    l.url = null;
  }, []);

  const reset = useCallback(() => {
    live.current.attempt += 1;
    const r = live.current.recorder;
    live.current.recorder = null;
    if (r) {
      r.onstop = null;
      if (r.state !== "inactive") r.stop();
    }
    release();
    revoke();
    setState({ status: "idle" });
  }, [release, revoke]);

  const stop = useCallback(() => {
    const r = live.current.recorder;
    if (r && r.state !== "inactive") r.stop();
  }, []);

  const start = useCallback(async () => {
    const attempt = ++live.current.attempt;
    const current = () => live.current.attempt === attempt;
    revoke();
    if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === "undefined") {
      setState({ status: "error", message: NO_RECORDING_TEXT });
      return;
    }
    setState({ status: "requesting" });
    try {
      const stream = await navigator.mediaDevices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true },
      });
      if (!current()) {
        // Reset (the dialog closed, the report went) while the microphone
        // was being asked for: give it back at once.
        stream.getTracks().forEach((t) => t.stop());
        return;
      }
      live.current.stream = stream;
      const mimeType = CONTAINERS.find((t) => MediaRecorder.isTypeSupported(t));
      const recorder = new MediaRecorder(stream, mimeType ? { mimeType } : undefined);
      live.current.recorder = recorder;
      const chunks: Blob[] = [];
      recorder.ondataavailable = (e) => {
        if (e.data && e.data.size > 0) chunks.push(e.data);
      };
      recorder.onstop = async () => {
        live.current.recorder = null;
        release();
        setState({ status: "processing" });
        try {
          const wav = await recordingToWav(new Blob(chunks, { type: recorder.mimeType || "audio/webm" }));
          // Thrown away while it was being converted.
          if (!current()) return;
          const url = URL.createObjectURL(new Blob([wav as BlobPart], { type: "audio/wav" }));
          live.current.url = url;
          setState({ status: "recorded", wav, url, seconds: wavDurationSeconds(wav) });
          callback.current(wav);
        } catch {
          if (current()) setState({ status: "error", message: CONVERSION_FAILED_TEXT });
        }
      };
      recorder.start(1_000);

      const audio = new AudioContext();
      live.current.audio = audio;
      const analyser = audio.createAnalyser();
      analyser.fftSize = 512;
      audio.createMediaStreamSource(stream).connect(analyser);
      const samples = new Float32Array(512);
      const started = performance.now();
      setState({ status: "recording", seconds: 0, level: 0 });
      live.current.meter = setInterval(() => {
        const seconds = (performance.now() - started) / 1000;
        analyser.getFloatTimeDomainData(samples);
        let sum = 0;
        for (const s of samples) sum += s * s;
        const level = Math.min(1, 4 * Math.sqrt(sum / samples.length));
        setState({ status: "recording", seconds, level });
        if (seconds >= MAX_RECORDING_S) stop();
      }, 100);
    } catch (err) {
      if (!current()) return;
      const r = live.current.recorder;
      live.current.recorder = null;
      if (r) {
        r.onstop = null;
        if (r.state !== "inactive") r.stop();
      }
      release();
      setState({ status: "error", message: microphoneErrorText(err) });
    }
  }, [callback, release, revoke, stop]);

  useEffect(() => reset, [reset]);

  return { state, start, stop, reset };
}
