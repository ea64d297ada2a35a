// loopcap's status lines (standard error): one JSON object per line.

export type FailureCode =
  | "INVALID_ARGS"
  | "OUTPUT_WRITE_FAILED"
  | "SYSTEM_PERMISSION_DENIED"
  | "MIC_PERMISSION_DENIED"
  | "DEVICE_NOT_AVAILABLE"
  | "CAPTURE_FAILED"
  | "RESAMPLE_FAILED";
export type StatusCode = "RECORDING_STARTED" | "RECORDING_STOPPED" | "CAPTURE_STATUS" | FailureCode;

export const FAILURE_CODES: readonly FailureCode[] = [
  "INVALID_ARGS",
  "OUTPUT_WRITE_FAILED",
  "SYSTEM_PERMISSION_DENIED",
  "MIC_PERMISSION_DENIED",
  "DEVICE_NOT_AVAILABLE",
  "CAPTURE_FAILED",
  "RESAMPLE_FAILED",
];
const CODES: readonly string[] = ["RECORDING_STARTED", "RECORDING_STOPPED", "CAPTURE_STATUS", ...FAILURE_CODES];

export type Domain = "local_capture" | "local_output";
export type Stage =
  | "preflight" | "permission" | "device_open" | "format" | "start" | "read" | "resample"
  | "write" | "runtime" | "reconnect" | "stop" | "unknown";
export type Reason =
  | "ok" | "permission_denied" | "device_unavailable" | "device_invalidated"
  | "resources_invalidated" | "device_busy" | "audio_service_unavailable"
  | "unsupported_format" | "buffer_error" | "internal_state_error" | "no_audio_data"
  | "silent_packet" | "data_discontinuity" | "timestamp_error" | "conversion_failed"
  | "backend_unavailable" | "timeout" | "user_stopped" | "unknown";
export type StatusWord =
  | "no_audio_data" | "silent_packet" | "data_discontinuity" | "timestamp_error"
  | "reconnect_started" | "reconnect_recovered" | "reconnect_failed" | "aec_enabled"
  | "aec_disabled" | "aec_system_unavailable" | "aec_reference_unavailable"
  | "aec_reference_recovered" | "aec_delay_unstable" | "aec_fallback_to_raw_mic"
  | "user_stopped";
export type Backend = "wasapi" | "webrtc_aec" | "windows_system_aec" | "pulseaudio" | "unknown";

export interface StatusEvent {
  code: StatusCode;
  message?: string;
  stream?: "system" | "mic";
  domain?: Domain;
  stage?: Stage;
  reason?: Reason;
  recoverable?: boolean;
  rawCode?: string;
  platformCode?: string;
  platformCodeName?: string;
  backend?: Backend;
  operation?: string;
  status?: StatusWord;
  attempt?: number;
  maxAttempts?: number;
  elapsedMs?: number;
  /** On a "FrameQueue.Push" line: audio of `stream` that never came out. */
  droppedMs?: number;
  /** The line as loopcap wrote it. */
  line: string;
}

/** A line that is not a status object (the usage text after INVALID_ARGS, for one). */
export interface StatusText {
  text: string;
}

const KEYS: Record<string, keyof StatusEvent> = {
  message: "message", stream: "stream", domain: "domain", stage: "stage", reason: "reason",
  recoverable: "recoverable", raw_code: "rawCode", platform_code: "platformCode",
  platform_code_name: "platformCodeName", backend: "backend", operation: "operation",
  status: "status", attempt: "attempt", max_attempts: "maxAttempts", elapsed_ms: "elapsedMs",
  dropped_ms: "droppedMs",
};

export function parseStatusLine(line: string): StatusEvent | StatusText {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return { text: line };
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return { text: line };
  const object = value as Record<string, unknown>;
  if (typeof object.code !== "string" || !CODES.includes(object.code)) return { text: line };
  const event: StatusEvent = { code: object.code as StatusCode, line };
  for (const [key, field] of Object.entries(KEYS)) {
    if (object[key] !== undefined) (event as unknown as Record<string, unknown>)[field] = object[key];
  }
  return event;
}

export function isStatusEvent(item: StatusEvent | StatusText): item is StatusEvent {
  return (item as StatusEvent).code !== undefined;
}
