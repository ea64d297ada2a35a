// Text that arrives in chunks cut anywhere, handed on as whole lines (any line ending).
export class LineSplitter {
  private rest = "";

  push(chunk: string): string[] {
    const text = this.rest + chunk;
    const lines = text.split(/\r\n|\n|\r/);
    // A lone CR at the end may be the first half of CRLF: keep it with the rest.
    this.rest = lines.pop() ?? "";
    if (text.endsWith("\r")) {
      this.rest = lines.pop() ?? "";
      this.rest += "\r";
    }
    return lines.map((line) => line.replace(/\r$/, ""));
  }

  /** What is left when the stream ends (a last line without an ending). */
  end(): string[] {
    const rest = this.rest.replace(/\r$/, "");
    this.rest = "";
    return rest.length > 0 ? [rest] : [];
  }
}

/** Hands every line of a text stream to `onLine`; resolves when the stream has ended. */
export function readLines(
  stream: NodeJS.ReadableStream | null | undefined,
  onLine: (line: string) => void,
): Promise<void> {
  return new Promise<void>((resolve) => {
    if (!stream) return resolve();
    const lines = new LineSplitter();
    stream.setEncoding("utf8");
    stream.on("data", (chunk: string) => lines.push(chunk).forEach(onLine));
    stream.on("end", () => {
      lines.end().forEach(onLine);
      resolve();
    });
    stream.on("error", () => resolve());
  });
}

/** The child's exit code and signal (both null if it could not be started). */
export function exitOf(
  child: import("node:child_process").ChildProcess,
): Promise<[number | null, NodeJS.Signals | null]> {
  return new Promise((resolve) => {
    child.on("error", () => resolve([null, null]));
    child.on("exit", (code, signal) => resolve([code, signal]));
  });
}
