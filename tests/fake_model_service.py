"""A language-model service on 127.0.0.1 for tests and benchmarks: it speaks the chat wire
formats of OpenAI, Anthropic and Google and answers every request with a call of the request's
output tool, optionally after a delay, so pydantic-ai's real clients run end to end offline."""

import html
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy",
                   "all_proxy")


def request_text(body):
    """Every text of a request body, joined: the instructions and messages of any vendor."""
    texts = []

    def walk(value):
        if isinstance(value, str):
            texts.append(value)
        elif isinstance(value, dict):
            for item in value.values():
                walk(item)
        elif isinstance(value, list):
            for item in value:
                walk(item)

    walk(body)
    return "\n".join(texts)


def code_snippets(text):
    """(object id, code) of every code snippet that a code-fix query shows the model."""
    block = text.split("<code_snippets>", 1)[-1]
    return [(int(i), html.unescape(code)) for i, code in re.findall(
        r"<dataset_id>(\d+)</dataset_id>\s*<code>(.*?)</code>", block, re.S)]


def code_fix_answer(transform=lambda code: code):
    """Answers a code-fix query with one fix per snippet: the snippet's code transformed."""
    def answer(text):
        return {"code_fixes": [{"object_id": i, "code_fix": transform(code),
                                "code_fix_description": f"Fixes dataset {i}."}
                               for i, code in code_snippets(text)]}
    return answer


def reconciliation_answer(text):
    """Answers a reconciliation with its first proposal, for the dataset it was told of."""
    object_id = int(re.search(r"<dataset_id>(\d+)</dataset_id>", text)[1])
    code = html.unescape(re.search(r"<code>(.*?)</code>", text, re.S)[1])
    return {"object_id": object_id, "code_fix": code, "code_fix_description": "Merged fix.",
            "reconciliation_description": "The first proposal covers the others."}


def output_tool(names):
    """The request's output tool: the agent library lists the agent's own tools first."""
    return next((name for name in names if name.startswith("final_result")), names[0])


class _Handler(BaseHTTPRequestHandler):
    def do_POST(self):  # noqa: N802 (the handler's protocol name)
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        service = self.server.service
        with service.lock:
            service.requests.append({"path": self.path, "body": body,
                                     "headers": {k.lower(): v for k, v in self.headers.items()}})
        if service.delay:
            time.sleep(service.delay)
        args = service.answer(request_text(body))
        path = urlsplit(self.path).path
        if path.endswith("/chat/completions"):
            reply = self._openai(body, args)
        elif path.endswith("/messages"):
            reply = self._anthropic(body, args)
        elif path.endswith(":generateContent"):
            reply = self._google(body, args)
        else:
            self.send_error(404)
            return
        data = json.dumps(reply).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    @staticmethod
    def _openai(body, args):
        tool = output_tool([t["function"]["name"] for t in body["tools"]])
        return {"id": "chatcmpl-fake", "object": "chat.completion", "created": 0,
                "model": body["model"],
                "choices": [{"index": 0, "finish_reason": "tool_calls", "message": {
                    "role": "assistant", "content": None, "tool_calls": [{
                        "id": "call-1", "type": "function",
                        "function": {"name": tool, "arguments": json.dumps(args)}}]}}],
                "usage": {"prompt_tokens": 120, "completion_tokens": 30, "total_tokens": 150}}

    @staticmethod
    def _anthropic(body, args):
        tool = output_tool([t["name"] for t in body["tools"]])
        return {"id": "msg-fake", "type": "message", "role": "assistant", "model": body["model"],
                "content": [{"type": "tool_use", "id": "toolu-1", "name": tool, "input": args}],
                "stop_reason": "tool_use", "stop_sequence": None,
                "usage": {"input_tokens": 120, "output_tokens": 30}}

    @staticmethod
    def _google(body, args):
        tool = output_tool([f["name"] for f in body["tools"][0]["functionDeclarations"]])
        return {"candidates": [{"index": 0, "finishReason": "STOP", "content": {
                    "role": "model", "parts": [{"functionCall": {"name": tool, "args": args}}]}}],
                "usageMetadata": {"promptTokenCount": 120, "candidatesTokenCount": 30,
                                  "totalTokenCount": 150},
                "modelVersion": "gemini-2.5-pro", "responseId": "fake"}

    def log_message(self, *args):
        pass


class FakeModelService:
    """The service on a free loopback port; `answer(text)` gives the output tool's arguments
    for a request whose texts are `text`; `delay` seconds pass before every answer."""

    def __init__(self, answer, delay=0.0):
        self.answer, self.delay = answer, delay
        self.requests, self.lock = [], threading.Lock()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.service = self
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self):
        host, port = self.server.server_address
        return f"http://{host}:{port}"

    def environment(self):
        """Variables that point the three vendors' clients at this service, past any proxy."""
        return {"OPENAI_BASE_URL": self.url + "/v1", "ANTHROPIC_BASE_URL": self.url,
                "GOOGLE_GEMINI_BASE_URL": self.url, "NO_PROXY": "127.0.0.1",
                "no_proxy": "127.0.0.1"}

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)
