export * from "./aud0.js";
export * from "./lines.js";
export * from "./loopcap.js";
export * from "./pointer.js";
export * from "./pointerRelay.js";
export * from "./status.js";
