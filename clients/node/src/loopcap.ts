// Runs loopcap as a child process: frames from its standard output, status events from its
// standard error, and an orderly stop through a "stop" line on its standard input (Node's
// kill() on Windows ends a child abruptly whatever the signal, losing the last frames).
import { spawn, type ChildProcess } from "node:child_process";
import { EventEmitter } from "node:events";

import { Aud0Parser, isFrame, type Frame, type Malformed } from "./aud0.js";
import { exitOf, readLines } from "./lines.js";
import { FAILURE_CODES, isStatusEvent, parseStatusLine, type StatusEvent, type StatusText } from "./status.js";

export interface LoopcapOptions {
  /** Path of the loopcap (or loopcap.exe) binary. */
  binary: string;
  stream?: "system" | "mic" | "both";
  aec?: "off" | "auto" | "webrtc" | "system";
  /** Where the records go: this client's pipe (the default) or a file loopcap writes. */
  output?: { kind: "pipe" } | { kind: "file"; path: string };
  env?: NodeJS.ProcessEnv;
  /**
   * Frames held for a consumer that is not reading before the pipe is paused; loopcap's
   * own queue (and its drop lines) take over from there.
   */
  highWaterFrames?: number;
}

export type LoopcapExitReason =
  | "stopped" // RECORDING_STOPPED and exit 0
  | "failed" // exit 1 after a failure line (see `failure`)
  | "invalid_arguments" // exit 2
  | "killed" // stop() gave up waiting and killed it
  | "ended"; // any other end (a signal, an exit without the lines)

export interface LoopcapExit {
  reason: LoopcapExitReason;
  code: number | null;
  signal: NodeJS.Signals | null;
  /** The last failure line, if there was one. */
  failure?: StatusEvent;
}

export interface LoopcapEvents {
  status: [StatusEvent];
  /** A standard error line that is not a status object (the usage text, for one). */
  text: [StatusText];
  /** A "FrameQueue.Push" drop line: `droppedMs` of `stream` never came out. */
  drop: [StatusEvent];
  /** Bytes on standard output that were not a valid record. */
  malformed: [Malformed];
  exit: [LoopcapExit];
}

export class LoopcapProcess extends EventEmitter<LoopcapEvents> {
  readonly child: ChildProcess;
  /** Resolves once the process has ended and its output has been read. */
  readonly exited: Promise<LoopcapExit>;
  /** Every malformed stretch seen, also when nobody listens to "malformed". */
  readonly malformedSeen: Malformed[] = [];

  private readonly frames: Frame[] = [];
  private readonly highWater: number;
  private waiting: (() => void) | null = null;
  private outputEnded = false;
  private killedByStop = false;
  private stopped = false;
  private failure: StatusEvent | undefined;

  constructor(options: LoopcapOptions) {
    super();
    this.highWater = options.highWaterFrames ?? 500;
    const args = ["--stream", options.stream ?? "system"];
    if (options.aec !== undefined) args.push("--aec", options.aec);
    if (options.output?.kind === "file") args.push("--output", "file", "--output-path", options.output.path);
    this.child = spawn(options.binary, args, {
      env: options.env ?? process.env,
      stdio: ["pipe", "pipe", "pipe"],
      windowsHide: true,
    });
    // A child that is gone before its input is written makes an EPIPE there, not a failure.
    this.child.stdin?.on("error", () => undefined);

    const parser = new Aud0Parser();
    const stdoutDone = new Promise<void>((resolve) => {
      this.child.stdout?.on("data", (chunk: Buffer) => this.take(parser.push(chunk)));
      this.child.stdout?.on("end", () => {
        const left = parser.end();
        if (left) this.take([left]);
        resolve();
      });
      this.child.stdout?.on("error", () => resolve());
    });
    const stderrDone = readLines(this.child.stderr, (line) => this.statusLine(line));
    const closed = exitOf(this.child);
    this.exited = Promise.all([closed, stdoutDone, stderrDone]).then(([[code, signal]]) => {
      this.outputEnded = true;
      this.wake();
      const exit: LoopcapExit = { reason: this.reasonFor(code), code, signal };
      if (this.failure) exit.failure = this.failure;
      this.emit("exit", exit);
      return exit;
    });
  }

  /** The frames, in the order loopcap wrote them, until its output ends. */
  async *[Symbol.asyncIterator](): AsyncGenerator<Frame> {
    for (;;) {
      const frame = this.frames.shift();
      if (frame !== undefined) {
        if (this.frames.length < this.highWater / 2 && this.child.stdout?.isPaused()) {
          this.child.stdout.resume();
        }
        yield frame;
        continue;
      }
      if (this.outputEnded) return;
      await new Promise<void>((resolve) => (this.waiting = resolve));
    }
  }

  /**
   * Asks for an orderly stop (the last frames, RECORDING_STOPPED, exit 0); kills the process
   * if it has not ended after `timeoutMs`.
   */
  async stop(timeoutMs = 3000): Promise<LoopcapExit> {
    if (!this.stopped && this.child.exitCode === null) {
      this.stopped = true;
      this.child.stdin?.end("stop\n");
      const timer = setTimeout(() => {
        this.killedByStop = true;
        this.child.kill("SIGKILL");
      }, timeoutMs);
      void this.exited.finally(() => clearTimeout(timer));
    }
    return this.exited;
  }

  private take(items: Array<Frame | Malformed>): void {
    for (const item of items) {
      if (isFrame(item)) {
        this.frames.push(item);
      } else {
        this.malformedSeen.push(item);
        this.emit("malformed", item);
      }
    }
    if (this.frames.length >= this.highWater) this.child.stdout?.pause();
    this.wake();
  }

  private wake(): void {
    const waiting = this.waiting;
    this.waiting = null;
    waiting?.();
  }

  private statusLine(line: string): void {
    if (line.length === 0) return;
    const item = parseStatusLine(line);
    if (!isStatusEvent(item)) {
      this.emit("text", item);
      return;
    }
    if ((FAILURE_CODES as readonly string[]).includes(item.code)) this.failure = item;
    this.emit("status", item);
    if (item.operation === "FrameQueue.Push") this.emit("drop", item);
  }

  private reasonFor(code: number | null): LoopcapExitReason {
    if (this.killedByStop) return "killed";
    if (code === 0) return "stopped";
    if (code === 2) return "invalid_arguments";
    if (code === 1 && this.failure) return "failed";
    return "ended";
  }
}

export function startLoopcap(options: LoopcapOptions): LoopcapProcess {
  return new LoopcapProcess(options);
}
