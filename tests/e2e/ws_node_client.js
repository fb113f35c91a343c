// A WebSocket client for the end-to-end tests, on Node's built-in WebSocket
// ("builtin", needs --experimental-websocket on Node 20) or the ws package
// ("ws"). Sends a fixed sequence and prints what came back as JSON.
const [mode, url] = process.argv.slice(2);
const WS = mode === "ws" ? require("ws") : globalThis.WebSocket;

const sends = [
  ["text", "echo hello node"],
  ["text", "help"],
  ["binary", [6, 1, 2, 250]],
  ["text", "size 300000"],
  ["text", "nothing"],
];
const results = [];
const ws = new WS(url);
ws.binaryType = "arraybuffer";
let step = 0;
function next() {
  if (step === sends.length) {
    ws.close();
    return;
  }
  const [kind, value] = sends[step++];
  ws.send(kind === "binary" ? new Uint8Array(value) : value);
}
ws.onopen = () => next();
ws.onmessage = (event) => {
  const data = event.data;
  if (typeof data === "string") {
    results.push({ type: "text", length: data.length, head: data.slice(0, 40) });
  } else {
    const bytes = Array.from(new Uint8Array(data instanceof ArrayBuffer ? data : data.buffer));
    results.push({ type: "binary", bytes });
  }
  next();
};
ws.onerror = (e) => {
  console.log(JSON.stringify({ error: String(e.message || e.type || e) }));
  process.exit(1);
};
ws.onclose = (e) => {
  console.log(JSON.stringify({ results, code: e.code }));
  process.exit(0);
};
setTimeout(() => {
  console.log(JSON.stringify({ error: "timeout", results }));
  process.exit(1);
}, 20000);
