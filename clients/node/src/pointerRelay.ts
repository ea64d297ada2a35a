// Runs pointer-relay as a child process: typed events from its standard output. It has
// nothing to lose at a stop, so stop() ends it with a signal.
import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";

import { exitOf, readLines } from "./lines.js";
import {
  isRelayEvent, parseRelayLine, type ErrorEvent, type HeartbeatEvent, type MalformedLine,
  type MouseEvent, type ReadyEvent,
} from "./pointer.js";

export interface PointerRelayOptions {
  binary: string;
  heartbeatMs?: number;
  moveIntervalMs?: number;
  eventQueueCapacity?: number;
  env?: NodeJS.ProcessEnv;
}

export interface PointerRelayExit {
  /** "stopped": by stop(); "error": after an error line; "ended": any other end. */
  reason: "stopped" | "error" | "invalid_arguments" | "ended";
  code: number | null;
  signal: NodeJS.Signals | null;
  error?: ErrorEvent;
  /** Standard error's text (a refusal, a reinstalled hook, a failed start). */
  stderr: string;
}

export interface PointerRelayEvents {
  ready: [ReadyEvent];
  heartbeat: [HeartbeatEvent];
  mouse: [MouseEvent];
  error: [ErrorEvent];
  malformed: [MalformedLine];
  exit: [PointerRelayExit];
}

export class PointerRelayProcess extends EventEmitter<PointerRelayEvents> {
  readonly child: ChildProcess;
  readonly exited: Promise<PointerRelayExit>;
  private stopping = false;
  private errorLine: ErrorEvent | undefined;

  constructor(options: PointerRelayOptions) {
    super();
    const args: string[] = [];
    if (options.heartbeatMs !== undefined) args.push("--heartbeat-ms", String(options.heartbeatMs));
    if (options.moveIntervalMs !== undefined) args.push("--move-interval-ms", String(options.moveIntervalMs));
    if (options.eventQueueCapacity !== undefined) {
      args.push("--event-queue-capacity", String(options.eventQueueCapacity));
    }
    this.child = spawn(options.binary, args, {
      env: options.env ?? process.env,
      stdio: ["ignore", "pipe", "pipe"],
      windowsHide: true,
    });
    const stdoutDone = readLines(this.child.stdout, (line) => this.line(line));
    let stderr = "";
    this.child.stderr?.setEncoding("utf8");
    this.child.stderr?.on("data", (chunk: string) => (stderr += chunk));
    const closed = exitOf(this.child);
    this.exited = Promise.all([closed, stdoutDone]).then(([[code, signal]]) => {
      const exit: PointerRelayExit = {
        reason: this.stopping ? "stopped" : this.errorLine ? "error" : code === 2 ? "invalid_arguments" : "ended",
        code,
        signal,
        stderr,
      };
      if (this.errorLine) exit.error = this.errorLine;
      this.emit("exit", exit);
      return exit;
    });
  }

  stop(): Promise<PointerRelayExit> {
    if (!this.stopping && this.child.exitCode === null) {
      this.stopping = true;
      this.child.kill("SIGTERM");
    }
    return this.exited;
  }

  private line(line: string): void {
    if (line.length === 0) return;
    const item = parseRelayLine(line);
    if (!isRelayEvent(item)) {
      this.emit("malformed", item);
      return;
    }
    switch (item.type) {
      case "ready":
        this.emit("ready", item);
        break;
      case "heartbeat":
        this.emit("heartbeat", item);
        break;
      case "mouse":
        this.emit("mouse", item);
        break;
      case "error":
        this.errorLine = item;
        // Emitted as "error" only to a listener: an unheard "error" would throw.
        if (this.listenerCount("error") > 0) this.emit("error", item);
        break;
    }
  }
}

export function startPointerRelay(options: PointerRelayOptions): PointerRelayProcess {
  return new PointerRelayProcess(options);
}
