#!/usr/bin/env python3
"""A scripted model server on loopback for the real agent programs.

Speaks enough of the Anthropic Messages API, the OpenAI Responses and Chat Completions APIs
and the Gemini API (all streaming) for Claude Code, Codex, Qwen Code and Gemini CLI to run
whole turns. Usage: model_server.py SCRIPT LOG. It binds 127.0.0.1 on a free port, prints
"PORT <n>" on its standard output, and serves until killed or until its parent ends.

SCRIPT is a JSON file: {"steps": [step, ...], "default": step}. Each model request takes the
first unused step whose "when" text occurs in the request body (a step without "when" takes
any request; only streamed requests take steps, unless the step says "any_request"); with none left, "default" answers (a short text when there is none). A step:
  "text": the reply, streamed in "chunks" pieces (default 3), "delay_ms" between pieces
  "reasoning": reasoning text streamed before the reply
  "tool": {"name": ..., "input": {...}}: a tool call after the text
  "status": an HTTP error status instead ("retry_after" seconds, "error_type", "message")
  "cut": stop the stream half way, without ending it
LOG gets one JSON line per request: method, path, the peer address and the body's size,
so a test can see which requests came and from where.
"""

import json
import os
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
SCRIPT = {"steps": []}
USED = set()
LOG_PATH = None


def log(record):
    with LOCK:
        with open(LOG_PATH, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")


def pick_step(body_text, streaming):
    with LOCK:
        for i, step in enumerate(SCRIPT.get("steps", [])):
            if i in USED:
                continue
            # The programs stream their turns; side requests (routers, titles) do not.
            if not streaming and not step.get("any_request"):
                continue
            when = step.get("when")
            if when is None or when in body_text:
                USED.add(i)
                return i, step
    return None, SCRIPT.get("default") or {"text": "Tamam."}


def pieces(text, n):
    if not text:
        return []
    n = max(1, min(n, len(text)))
    size = -(-len(text) // n)
    return [text[i:i + size] for i in range(0, len(text), size)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    # --- plumbing -------------------------------------------------------------------------

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            return raw.decode("utf-8"), json.loads(raw or b"{}")
        except ValueError:
            return raw.decode("utf-8", "replace"), {}

    def send_json(self, status, value, headers=None):
        data = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def start_stream(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()

    def chunk(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
        self.wfile.flush()

    def event(self, name, value):
        head = "event: %s\n" % name if name else ""
        self.chunk(head + "data: " + (value if isinstance(value, str) else json.dumps(value)) + "\n\n")

    def end_stream(self):
        self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def cut(self):
        # The body stops without its last chunk: the client sees a stream broken half way.
        self.wfile.flush()
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.close_connection = True

    def error_reply(self, step, flavour):
        status = int(step["status"])
        headers = {}
        if "retry_after" in step:
            headers["retry-after"] = str(step["retry_after"])
        kind = step.get("error_type") or ("rate_limit_error" if status == 429 else "overloaded_error")
        message = step.get("message") or "scripted failure"
        if flavour == "anthropic":
            body = {"type": "error", "error": {"type": kind, "message": message}}
        elif flavour == "gemini":
            body = {"error": {"code": status, "message": message, "status": "RESOURCE_EXHAUSTED"}}
        else:
            body = {"error": {"type": kind, "code": kind, "message": message}}
        self.send_json(status, body, headers)

    def pause(self, step):
        delay = step.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)

    # --- routes ---------------------------------------------------------------------------

    def do_HEAD(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        log({"method": "GET", "path": self.path, "peer": self.client_address[0]})
        if self.path.startswith("/v1/models") or "/models" in self.path:
            self.send_json(200, {"object": "list", "data": [{"id": "gpt-fake", "object": "model"}], "models": []})
        else:
            self.send_json(200, {})

    def do_POST(self):
        text, body = self.read_body()
        path = self.path.split("?")[0]
        record = {"method": "POST", "path": self.path, "peer": self.client_address[0], "bytes": len(text)}
        if path.endswith("/count_tokens") or path.endswith(":countTokens"):
            log(record)
            return self.send_json(200, {"input_tokens": 10, "totalTokens": 10})
        streaming = bool(body.get("stream", False)) or "stream" in path.lower() or path.endswith("/responses")
        index, step = pick_step(text, streaming)
        record["step"] = index
        record["stream"] = streaming
        if path.endswith("/messages"):
            record["tools"] = [t.get("name") for t in body.get("tools", [])][:80]
        elif path.endswith("/responses") or path.endswith("/chat/completions"):
            record["tools"] = [t.get("name") or t.get("function", {}).get("name") for t in body.get("tools", [])][:80]
        log(record)
        try:
            if "status" in step:
                return self.error_reply(step, self.flavour(path))
            if path.endswith("/messages"):
                self.anthropic(step, body)
            elif path.endswith("/responses"):
                self.openai_responses(step)
            elif path.endswith("/chat/completions"):
                self.chat(step, body)
            elif ":streamGenerateContent" in path or ":generateContent" in path:
                self.gemini(step, ":streamGenerateContent" in path)
            else:
                self.send_json(404, {"error": {"message": "no such route " + path}})
        except (BrokenPipeError, ConnectionResetError):
            pass

    def flavour(self, path):
        if path.endswith("/messages"):
            return "anthropic"
        if "generateContent" in path:
            return "gemini"
        return "openai"

    # --- Anthropic Messages ---------------------------------------------------------------

    def anthropic(self, step, body):
        text = step.get("text", "")
        reasoning = step.get("reasoning")
        tool = step.get("tool")
        usage = {"input_tokens": step.get("input_tokens", 21), "output_tokens": step.get("output_tokens", 7),
                 "cache_read_input_tokens": 0, "cache_creation_input_tokens": 0}
        msg_id = "msg_%d_%d" % (os.getpid(), int(time.time() * 1e6))
        if not body.get("stream"):
            content = []
            if reasoning:
                content.append({"type": "thinking", "thinking": reasoning, "signature": "sig"})
            if text:
                content.append({"type": "text", "text": text})
            if tool:
                content.append({"type": "tool_use", "id": "toolu_" + msg_id, "name": tool["name"],
                                "input": tool.get("input", {})})
            return self.send_json(200, {"id": msg_id, "type": "message", "role": "assistant",
                                        "model": body.get("model", "claude-fake"), "content": content,
                                        "stop_reason": "tool_use" if tool else "end_turn",
                                        "stop_sequence": None, "usage": usage})
        self.start_stream()
        self.event("message_start", {"type": "message_start", "message": {
            "id": msg_id, "type": "message", "role": "assistant", "model": body.get("model", "claude-fake"),
            "content": [], "stop_reason": None, "stop_sequence": None,
            "usage": dict(usage, output_tokens=1)}})
        index = 0
        n = step.get("chunks", 3)
        if reasoning:
            self.event("content_block_start", {"type": "content_block_start", "index": index,
                                                "content_block": {"type": "thinking", "thinking": "", "signature": ""}})
            for piece in pieces(reasoning, n):
                self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                    "delta": {"type": "thinking_delta", "thinking": piece}})
                self.pause(step)
            self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                "delta": {"type": "signature_delta", "signature": "sig"}})
            self.event("content_block_stop", {"type": "content_block_stop", "index": index})
            index += 1
        if text:
            self.event("content_block_start", {"type": "content_block_start", "index": index,
                                                "content_block": {"type": "text", "text": ""}})
            parts = pieces(text, n)
            for i, piece in enumerate(parts):
                self.event("content_block_delta", {"type": "content_block_delta", "index": index,
                                                    "delta": {"type": "text_delta", "text": piece}})
                if step.get("cut") and i == len(parts) // 2:
                    return self.cut()
                self.pause(step)
            self.event("content_block_stop", {"type": "content_block_stop", "index": index})
            index += 1
        if tool:
            self.event("content_block_start", {"type": "content_block_start", "index": index, "content_block": {
                "type": "tool_use", "id": "toolu_" + msg_id, "name": tool["name"], "input": {}}})
            self.event("content_block_delta", {"type": "content_block_delta", "index": index, "delta": {
                "type": "input_json_delta", "partial_json": json.dumps(tool.get("input", {}))}})
            self.event("content_block_stop", {"type": "content_block_stop", "index": index})
        self.event("message_delta", {"type": "message_delta",
                                     "delta": {"stop_reason": "tool_use" if tool else "end_turn", "stop_sequence": None},
                                     "usage": {"output_tokens": usage["output_tokens"]}})
        self.event("message_stop", {"type": "message_stop"})
        self.end_stream()

    # --- OpenAI Responses -----------------------------------------------------------------

    def openai_responses(self, step):
        text = step.get("text", "")
        reasoning = step.get("reasoning")
        tool = step.get("tool")
        n = step.get("chunks", 3)
        rid = "resp_%d" % int(time.time() * 1e6)
        self.start_stream()
        self.event("response.created", {"type": "response.created", "response": {"id": rid}})
        out = 0
        if reasoning:
            item = {"type": "reasoning", "id": "rs_" + rid, "summary": []}
            self.event("response.output_item.added", {"type": "response.output_item.added", "output_index": out,
                                                       "item": item})
            for piece in pieces(reasoning, n):
                self.event("response.reasoning_summary_text.delta", {
                    "type": "response.reasoning_summary_text.delta", "item_id": item["id"], "output_index": out,
                    "summary_index": 0, "delta": piece})
                self.pause(step)
            item["summary"] = [{"type": "summary_text", "text": reasoning}]
            self.event("response.output_item.done", {"type": "response.output_item.done", "output_index": out,
                                                      "item": item})
            out += 1
        if text:
            mid = "msg_" + rid
            self.event("response.output_item.added", {"type": "response.output_item.added", "output_index": out,
                                                       "item": {"type": "message", "id": mid, "role": "assistant",
                                                                "content": []}})
            parts = pieces(text, n)
            for i, piece in enumerate(parts):
                self.event("response.output_text.delta", {"type": "response.output_text.delta", "item_id": mid,
                                                           "output_index": out, "content_index": 0, "delta": piece})
                if step.get("cut") and i == len(parts) // 2:
                    return self.cut()
                self.pause(step)
            self.event("response.output_item.done", {"type": "response.output_item.done", "output_index": out,
                                                      "item": {"type": "message", "id": mid, "role": "assistant",
                                                               "content": [{"type": "output_text", "text": text}]}})
            out += 1
        if tool:
            item = {"type": "function_call", "id": "fc_" + rid, "call_id": "call_" + rid, "name": tool["name"],
                    "arguments": json.dumps(tool.get("input", {}))}
            self.event("response.output_item.added", {"type": "response.output_item.added", "output_index": out,
                                                       "item": dict(item, arguments="")})
            self.event("response.output_item.done", {"type": "response.output_item.done", "output_index": out,
                                                      "item": item})
        usage = {"input_tokens": step.get("input_tokens", 21), "input_tokens_details": {"cached_tokens": 0},
                 "output_tokens": step.get("output_tokens", 7), "output_tokens_details": {"reasoning_tokens": 0},
                 "total_tokens": step.get("input_tokens", 21) + step.get("output_tokens", 7)}
        self.event("response.completed", {"type": "response.completed", "response": {"id": rid, "usage": usage}})
        self.end_stream()

    # --- OpenAI Chat Completions ----------------------------------------------------------

    def chat(self, step, body):
        text = step.get("text", "")
        reasoning = step.get("reasoning")
        tool = step.get("tool")
        n = step.get("chunks", 3)
        cid = "chatcmpl_%d" % int(time.time() * 1e6)
        model = body.get("model", "gpt-fake")
        usage = {"prompt_tokens": step.get("input_tokens", 21), "completion_tokens": step.get("output_tokens", 7),
                 "total_tokens": step.get("input_tokens", 21) + step.get("output_tokens", 7)}
        if not body.get("stream"):
            message = {"role": "assistant", "content": text}
            if tool:
                message["tool_calls"] = [{"id": "call_" + cid, "type": "function", "function": {
                    "name": tool["name"], "arguments": json.dumps(tool.get("input", {}))}}]
            return self.send_json(200, {"id": cid, "object": "chat.completion", "created": int(time.time()),
                                        "model": model, "choices": [{"index": 0, "message": message,
                                                                     "finish_reason": "tool_calls" if tool else "stop"}],
                                        "usage": usage})

        def delta(d, finish=None):
            self.event(None, {"id": cid, "object": "chat.completion.chunk", "created": int(time.time()),
                              "model": model, "choices": [{"index": 0, "delta": d, "finish_reason": finish}]})

        self.start_stream()
        delta({"role": "assistant", "content": ""})
        for piece in pieces(reasoning or "", n):
            delta({"reasoning_content": piece})
            self.pause(step)
        parts = pieces(text, n)
        for i, piece in enumerate(parts):
            delta({"content": piece})
            if step.get("cut") and i == len(parts) // 2:
                return self.cut()
            self.pause(step)
        if tool:
            delta({"tool_calls": [{"index": 0, "id": "call_" + cid, "type": "function", "function": {
                "name": tool["name"], "arguments": json.dumps(tool.get("input", {}))}}]})
        delta({}, "tool_calls" if tool else "stop")
        self.event(None, {"id": cid, "object": "chat.completion.chunk", "created": int(time.time()),
                          "model": model, "choices": [], "usage": usage})
        self.event(None, "[DONE]")
        self.end_stream()

    # --- Gemini ---------------------------------------------------------------------------

    def gemini(self, step, stream):
        text = step.get("text", "")
        reasoning = step.get("reasoning")
        tool = step.get("tool")
        n = step.get("chunks", 3)
        usage = {"promptTokenCount": step.get("input_tokens", 21),
                 "candidatesTokenCount": step.get("output_tokens", 7),
                 "totalTokenCount": step.get("input_tokens", 21) + step.get("output_tokens", 7)}

        def answer(parts, finish=None):
            candidate = {"content": {"role": "model", "parts": parts}, "index": 0}
            if finish:
                candidate["finishReason"] = finish
            value = {"candidates": [candidate], "modelVersion": "gemini-fake"}
            if finish:
                value["usageMetadata"] = usage
            return value

        if not stream:
            parts = []
            if text:
                parts.append({"text": text})
            if tool:
                parts.append({"functionCall": {"name": tool["name"], "args": tool.get("input", {})}})
            return self.send_json(200, answer(parts or [{"text": ""}], "STOP"))
        self.start_stream()
        for piece in pieces(reasoning or "", n):
            self.event(None, answer([{"text": piece, "thought": True}]))
            self.pause(step)
        parts = pieces(text, n)
        for i, piece in enumerate(parts):
            last = i == len(parts) - 1 and not tool
            self.event(None, answer([{"text": piece}], "STOP" if last else None))
            if step.get("cut") and i == len(parts) // 2:
                return self.cut()
            self.pause(step)
        if tool:
            self.event(None, answer([{"functionCall": {"name": tool["name"], "args": tool.get("input", {})}}], "STOP"))
        elif not parts:
            self.event(None, answer([{"text": ""}], "STOP"))
        self.end_stream()


def watch_parent():
    # Ends with the test that started it, even when that test was killed.
    parent = os.getppid()
    while True:
        time.sleep(0.5)
        if os.getppid() != parent:
            os._exit(0)


def main():
    global SCRIPT, LOG_PATH
    with open(sys.argv[1], encoding="utf-8") as f:
        SCRIPT = json.load(f)
    LOG_PATH = sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=watch_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
