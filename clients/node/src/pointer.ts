// pointer-relay's protocol (standard output): one JSON object per line.

export interface ReadyEvent { type: "ready"; version: string; platform: string; pid: number }
export interface HeartbeatEvent { type: "heartbeat"; seq: number; uptimeMs: number; droppedEvents: number }
export type MouseKind = "down" | "up" | "move" | "drag" | "wheel";
export interface MouseEvent {
  type: "mouse";
  event: MouseKind;
  x: number;
  y: number;
  /** 0 left, 1 right, 2 middle, 3 and 4 the extra buttons. */
  button: number;
  deltaX: number;
  deltaY: number;
  /** Wall-clock milliseconds since 1970. */
  tsMs: number;
}
export type RelayErrorCode = "install_failed" | "hook_lost" | "hook_disconnected" | "control_disconnected";
export interface ErrorEvent { type: "error"; code: RelayErrorCode | string; message: string }
export type RelayEvent = ReadyEvent | HeartbeatEvent | MouseEvent | ErrorEvent;

export interface MalformedLine {
  line: string;
  reason: string;
}

const MOUSE_KINDS: readonly string[] = ["down", "up", "move", "drag", "wheel"];

function numbers(object: Record<string, unknown>, keys: string[]): boolean {
  return keys.every((key) => typeof object[key] === "number" && Number.isFinite(object[key]));
}

export function parseRelayLine(line: string): RelayEvent | MalformedLine {
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch {
    return { line, reason: "not JSON" };
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    return { line, reason: "not an object" };
  }
  const o = value as Record<string, unknown>;
  switch (o.type) {
    case "ready":
      if (typeof o.version === "string" && typeof o.platform === "string" && numbers(o, ["pid"])) {
        return { type: "ready", version: o.version, platform: o.platform, pid: o.pid as number };
      }
      break;
    case "heartbeat":
      if (numbers(o, ["seq", "uptime_ms", "dropped_events"])) {
        return {
          type: "heartbeat",
          seq: o.seq as number,
          uptimeMs: o.uptime_ms as number,
          droppedEvents: o.dropped_events as number,
        };
      }
      break;
    case "mouse":
      if (typeof o.event === "string" && MOUSE_KINDS.includes(o.event) &&
          numbers(o, ["x", "y", "button", "delta_x", "delta_y", "ts_ms"])) {
        return {
          type: "mouse",
          event: o.event as MouseKind,
          x: o.x as number,
          y: o.y as number,
          button: o.button as number,
          deltaX: o.delta_x as number,
          deltaY: o.delta_y as number,
          tsMs: o.ts_ms as number,
        };
      }
      break;
    case "error":
      if (typeof o.code === "string" && typeof o.message === "string") {
        return { type: "error", code: o.code, message: o.message };
      }
      break;
    default:
      return { line, reason: `unknown type ${JSON.stringify(o.type)}` };
  }
  return { line, reason: `fields of a ${String(o.type)} line missing or of the wrong kind` };
}

export function isRelayEvent(item: RelayEvent | MalformedLine): item is RelayEvent {
  return (item as RelayEvent).type !== undefined;
}
