// The voice note through the form, with the web view's capture, recorder
// and audio decoder replaced by small stand-ins.
import { act, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { flush, renderProvider, scriptStartup } from "../test/harness";
import { setUpPageBridge } from "../test/pageBridge";
import { RunProvider } from "../run/context";
import { AppShell } from "../app/AppShell";
import { NO_RECORDING_TEXT } from "./useVoiceRecorder";

const fake = setUpPageBridge();

const track = { stop: vi.fn() };
let getUserMedia: ReturnType<typeof vi.fn>;

class FakeRecorder {
  static isTypeSupported = (t: string) => t === "audio/webm";
  state = "inactive";
  mimeType: string;
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(_stream: unknown, options?: { mimeType?: string }) {
    this.mimeType = options?.mimeType ?? "";
  }
  start() {
    this.state = "recording";
  }
  stop() {
    this.state = "inactive";
    this.ondataavailable?.({ data: new Blob(["opus"]) });
    this.onstop?.();
  }
}

// Two seconds of 48 kHz stereo.
class FakeAudioContext {
  createAnalyser = () => ({ fftSize: 0, getFloatTimeDomainData: (a: Float32Array) => a.fill(0.1) });
  createMediaStreamSource = () => ({ connect: () => undefined });
  decodeAudioData = async () => ({
    length: 96_000,
    sampleRate: 48_000,
    numberOfChannels: 2,
    getChannelData: () => new Float32Array(96_000).fill(0.25),
  });
  close = async () => undefined;
}

beforeEach(() => {
  track.stop.mockClear();
  getUserMedia = vi.fn(async () => ({ getTracks: () => [track] }));
  vi.stubGlobal("MediaRecorder", FakeRecorder);
  vi.stubGlobal("AudioContext", FakeAudioContext);
  vi.stubGlobal("OfflineAudioContext", undefined);
  Object.defineProperty(navigator, "mediaDevices", { value: { getUserMedia }, configurable: true });
  URL.createObjectURL = vi.fn(() => "blob:voice");
  URL.revokeObjectURL = vi.fn();
});
afterEach(() => {
  vi.unstubAllGlobals();
});

/** What the web view does on Escape in a modal dialog. */
function pressEscape(dialog: HTMLElement) {
  act(() => {
    dialog.dispatchEvent(new Event("cancel", { cancelable: true }));
  });
}

async function openDialog() {
  scriptStartup(fake);
  const r = renderProvider(
    <RunProvider>
      <AppShell />
    </RunProvider>,
  );
  await flush();
  act(() => r.app().openFeedback({ category: "bug" }));
  return screen.getByRole("dialog", { name: "Обратная связь" });
}

async function record(dialog: HTMLElement) {
  fireEvent.click(within(dialog).getByRole("button", { name: "Записать голосовое сообщение" }));
  await flush();
  expect(within(dialog).getByText(/^Идёт запись 0:\d\d/)).toBeTruthy();
  expect(getUserMedia).toHaveBeenCalledWith({ audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true } });
  fireEvent.click(within(dialog).getByRole("button", { name: "Остановить" }));
  await flush();
}

describe("voice note", () => {
  it("sends a report with only a voice note: 16 kHz mono WAV and its transcript", async () => {
    const dialog = await openDialog();
    fake.hold("speech_transcribe");
    await record(dialog);
    expect(track.stop).toHaveBeenCalled();
    expect(within(dialog).getByLabelText("Прослушать голосовое сообщение")).toBeTruthy();
    expect(within(dialog).getByText("Распознаём речь…")).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: "Отправить" }) as HTMLButtonElement).disabled).toBe(true);

    const audio = fake.callsOf("speech_transcribe")[0].args.audio_base64 as string;
    const wav = Uint8Array.from(atob(audio), (c) => c.charCodeAt(0));
    expect(wav.length).toBe(44 + 2 * 32_000);
    expect(new DataView(wav.buffer).getUint32(24, true)).toBe(16_000);

    fake.takePending("speech_transcribe").resolve({ text: "  Не открывается файл.  ", duration_sec: 2 });
    await flush();
    const transcript = within(dialog).getByLabelText("Расшифровка — можно исправить") as HTMLTextAreaElement;
    expect(transcript.value).toBe("Не открывается файл.");
    fireEvent.change(transcript, { target: { value: "Не открывается файл цен." } });

    fake.on("feedback_submit", { feedback_id: "FB-7", status: "received" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Отправить" }));
    await flush();
    const p = fake.callsOf("feedback_submit")[0].args.payload as Record<string, unknown>;
    expect(Object.keys(p)).toEqual(["client_feedback_id", "category", "message", "transcript", "context_json", "audio_wav_base64", "attachment_paths"]);
    expect(p).toMatchObject({ message: "", transcript: "Не открывается файл цен.", audio_wav_base64: audio });
  });

  it("goes without a transcript when recognition fails, and deletes on request", async () => {
    const dialog = await openDialog();
    fake.reject("speech_transcribe", { kind: "network", code: "OFFLINE", message: "offline" });
    await record(dialog);
    expect(within(dialog).getByText("Не удалось распознать — голосовое сообщение будет отправлено без расшифровки.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Удалить" }));
    expect(within(dialog).queryByLabelText("Прослушать голосовое сообщение")).toBeNull();
    expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:voice");
    expect(within(dialog).getByRole("button", { name: "Записать голосовое сообщение" })).toBeTruthy();
  });

  it.each<[string, string]>([
    ["NotAllowedError", "Нет доступа к микрофону."],
    ["NotFoundError", "Микрофон не найден. Подключите микрофон и попробуйте снова."],
    ["NotReadableError", "Микрофон занят другой программой. Закройте её и попробуйте снова."],
    ["AbortError", "Не удалось записать звук. Попробуйте ещё раз или опишите проблему текстом."],
  ])("explains a refused microphone (%s)", async (name, text) => {
    getUserMedia.mockRejectedValueOnce(Object.assign(new Error("no"), { name }));
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "Записать голосовое сообщение" }));
    await flush();
    expect(within(dialog).getByText((t) => t.startsWith(text))).toBeTruthy();
    expect(within(dialog).getByRole("button", { name: "Записать голосовое сообщение" })).toBeTruthy();
  });

  it("says so when the page cannot record at all", async () => {
    vi.stubGlobal("MediaRecorder", undefined);
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "Записать голосовое сообщение" }));
    await flush();
    expect(within(dialog).getByText(NO_RECORDING_TEXT)).toBeTruthy();
  });

  it("shows the time against the 3:00 limit and stops by itself there", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "setTimeout", "clearTimeout", "performance"] });
    try {
      fake.on("speech_transcribe", { text: "", duration_sec: 2 });
      const dialog = await openDialog();
      fireEvent.click(within(dialog).getByRole("button", { name: "Записать голосовое сообщение" }));
      await act(() => vi.advanceTimersByTimeAsync(0));
      await act(() => vi.advanceTimersByTimeAsync(75_000));
      expect(within(dialog).getByRole("status").textContent).toContain("Идёт запись 1:15 из 3:00");
      expect(track.stop).not.toHaveBeenCalled();
      await act(() => vi.advanceTimersByTimeAsync(105_000));
      expect(track.stop).toHaveBeenCalled();
      expect(within(dialog).getByLabelText("Прослушать голосовое сообщение")).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });

  it("frees the microphone when the dialog closes during a recording", async () => {
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "Записать голосовое сообщение" }));
    await flush();
    fireEvent.click(within(dialog).getByRole("button", { name: "Отмена" }));
    expect(track.stop).toHaveBeenCalled();
    expect(fake.callsOf("speech_transcribe")).toHaveLength(0);
  });

  it("never sends the transcript of a voice note deleted before its text came back", async () => {
    const dialog = await openDialog();
    fake.hold("speech_transcribe");
    await record(dialog);
    fireEvent.click(within(dialog).getByRole("button", { name: "Удалить" }));
    fake.takePending("speech_transcribe").resolve({ text: "Удалённая запись." });
    await flush();
    fireEvent.change(within(dialog).getByLabelText("Сообщение"), { target: { value: "Текстом." } });
    fake.on("feedback_submit", { feedback_id: "FB-8", status: "received" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Отправить" }));
    await flush();
    const p = fake.callsOf("feedback_submit")[0].args.payload as Record<string, unknown>;
    expect(p.transcript).toBeUndefined();
    expect(p.audio_wav_base64).toBeUndefined();
  });

  it("sends the transcript of the note that replaced another, not the late text of the first", async () => {
    const dialog = await openDialog();
    fake.hold("speech_transcribe");
    await record(dialog);
    fireEvent.click(within(dialog).getByRole("button", { name: "Записать заново" }));
    await flush();
    fireEvent.click(within(dialog).getByRole("button", { name: "Остановить" }));
    await flush();
    expect(fake.pendingCount("speech_transcribe")).toBe(2);
    fake.takePending("speech_transcribe").resolve({ text: "Первая запись." });
    await flush();
    expect(within(dialog).getByText("Распознаём речь…")).toBeTruthy();
    expect((within(dialog).getByRole("button", { name: "Отправить" }) as HTMLButtonElement).disabled).toBe(true);
    fake.takePending("speech_transcribe").resolve({ text: "Вторая запись." });
    await flush();
    expect((within(dialog).getByLabelText("Расшифровка — можно исправить") as HTMLTextAreaElement).value).toBe("Вторая запись.");
    fake.on("feedback_submit", { feedback_id: "FB-8", status: "received" });
    fireEvent.click(within(dialog).getByRole("button", { name: "Отправить" }));
    await flush();
    const p = fake.callsOf("feedback_submit")[0].args.payload as Record<string, unknown>;
    expect(p.transcript).toBe("Вторая запись.");
  });

  it.each<[string, (dialog: HTMLElement) => Promise<void>]>([
    [
      "the dialog is closed",
      async (dialog) => {
        pressEscape(dialog);
      },
    ],
    [
      "the report is sent",
      async (dialog) => {
        fireEvent.change(within(dialog).getByLabelText("Сообщение"), { target: { value: "Текстом." } });
        fake.on("feedback_submit", { feedback_id: "FB-9", status: "received" });
        fireEvent.click(within(dialog).getByRole("button", { name: "Отправить" }));
        await flush();
        expect(within(dialog).getByText("Сообщение отправлено")).toBeTruthy();
      },
    ],
  ])("frees a microphone granted after %s while it was being asked for", async (_name, leave) => {
    let grant: (stream: unknown) => void = () => undefined;
    getUserMedia.mockImplementationOnce(() => new Promise((resolve) => (grant = resolve)));
    const started = vi.spyOn(FakeRecorder.prototype, "start");
    const dialog = await openDialog();
    fireEvent.click(within(dialog).getByRole("button", { name: "Записать голосовое сообщение" }));
    await flush();
    expect(within(dialog).getByText("Запрашиваем доступ к микрофону…")).toBeTruthy();
    await leave(dialog);
    await act(async () => grant({ getTracks: () => [track] }));
    expect(track.stop).toHaveBeenCalled();
    expect(started).not.toHaveBeenCalled();
    expect(screen.queryByText(/^Идёт запись/)).toBeNull();
    expect(fake.callsOf("speech_transcribe")).toHaveLength(0);
  });
});
