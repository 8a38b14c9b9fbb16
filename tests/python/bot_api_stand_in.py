"""A stand-in chat Bot API on 127.0.0.1 for command tests.

It keeps, per bot token, the updates its users make (messages and button
presses) and delivers them the one way the real service does at a time:
while a bot has no webhook, `getUpdates` returns them (an `offset` confirms
the ones before it); once `setWebhook` names an address, `getUpdates` answers
409 Conflict and each update is POSTed to that address instead (with the
secret header, and only the kinds `allowed_updates` names). `sendMessage`
calls are recorded per token; like the real service it refuses a `text` of
more than 4,096 characters (UTF-16 code units), and a bot whose `refuse` is
set (status, description) has every `sendMessage` refused with that answer.
`editMessageText` of a message the bot sent replaces its text (and its
buttons: none when the call names none); the calls are recorded per token,
and one naming a message the bot did not send is refused as the real service
refuses it.
"""

import json
import threading
import urllib.error
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MESSAGE_LIMIT = 4096
CONFLICT = "Conflict: can't use getUpdates method while webhook is active; use deleteWebhook to delete the webhook first"


class Bot:
    def __init__(self):
        self.pending = []          # updates not yet confirmed by getUpdates
        self.webhook = None        # {"url", "secret_token", "allowed_updates"}
        self.sent = []             # sendMessage bodies
        self.polls = []            # status of every getUpdates answer
        self.deliveries = []       # (update, status) of every webhook delivery
        self.refuse = None         # (status, description) to answer every sendMessage with
        self.refused = []          # sendMessage bodies refused
        self.edits = []            # editMessageText bodies taken
        self.messages = {}         # message_id -> the message as it stands now


class BotApiStandIn:
    def __init__(self):
        self.bots = {}
        self.lock = threading.Condition()
        self.next_update = 1
        self.next_message = 1
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def params(self):
                url = urllib.parse.urlsplit(self.path)
                found = {k: v[-1] for k, v in urllib.parse.parse_qs(url.query).items()}
                length = int(self.headers.get("Content-Length", 0))
                raw = self.rfile.read(length) if length else b""
                kind = self.headers.get("Content-Type", "")
                if raw and kind.startswith("application/json"):
                    found.update(json.loads(raw))
                elif raw:
                    found.update({k: v[-1] for k, v in urllib.parse.parse_qs(raw.decode()).items()})
                return url.path, found

            def handle_any(self):
                path, params = self.params()
                parts = path.split("/")
                if len(parts) != 3 or not parts[1].startswith("bot"):
                    return self.answer(404, {"ok": False, "error_code": 404, "description": "Not Found"})
                status, body = outer.call(parts[1][3:], parts[2], params)
                self.answer(status, body)

            do_GET = handle_any
            do_POST = handle_any

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.server.server_address[1]}"

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()

    def bot(self, token):
        return self.bots.setdefault(token, Bot())

    # --- the Bot API's methods ---

    def call(self, token, method, params):
        with self.lock:
            bot = self.bot(token)
            if method == "getUpdates":
                if bot.webhook:
                    bot.polls.append(409)
                    return 409, {"ok": False, "error_code": 409, "description": CONFLICT}
                offset = int(params.get("offset", 0))
                bot.pending = [u for u in bot.pending if u["update_id"] >= offset]
                bot.polls.append(200)
                return 200, {"ok": True, "result": list(bot.pending)}
            if method == "setWebhook":
                allowed = params.get("allowed_updates")
                bot.webhook = {"url": params["url"], "secret_token": params.get("secret_token"),
                               "allowed_updates": json.loads(allowed) if isinstance(allowed, str) else allowed}
                # Updates already waiting go to the webhook from now on.
                waiting, bot.pending = bot.pending, []
            elif method == "deleteWebhook":
                bot.webhook = None
                return 200, {"ok": True, "result": True}
            elif method == "sendMessage":
                text = params.get("text", "")
                refusal = bot.refuse
                if refusal is None and len(text.encode("utf-16-le")) // 2 > MESSAGE_LIMIT:
                    refusal = (400, "Bad Request: message is too long")
                if refusal:
                    bot.refused.append(params)
                    self.lock.notify_all()
                    return refusal[0], {"ok": False, "error_code": refusal[0], "description": refusal[1]}
                bot.sent.append(params)
                self.lock.notify_all()
                message = {"message_id": self.next_message, "chat": {"id": int(params["chat_id"])},
                           "text": params.get("text", "")}
                if "reply_markup" in params:
                    message["reply_markup"] = params["reply_markup"]
                bot.messages[message["message_id"]] = message
                self.next_message += 1
                return 200, {"ok": True, "result": message}
            elif method == "editMessageText":
                message = bot.messages.get(int(params.get("message_id", 0)))
                if message is None or str(message["chat"]["id"]) != str(params.get("chat_id")):
                    return 400, {"ok": False, "error_code": 400, "description": "Bad Request: message to edit not found"}
                if len(params.get("text", "").encode("utf-16-le")) // 2 > MESSAGE_LIMIT:
                    return 400, {"ok": False, "error_code": 400, "description": "Bad Request: message is too long"}
                message["text"] = params.get("text", "")
                if "reply_markup" in params:
                    message["reply_markup"] = params["reply_markup"]
                else:
                    message.pop("reply_markup", None)
                bot.edits.append(params)
                self.lock.notify_all()
                return 200, {"ok": True, "result": message}
            else:
                return 404, {"ok": False, "error_code": 404, "description": "Not Found"}
        for update in waiting:
            self.deliver(bot, update)
        return 200, {"ok": True, "result": True, "description": "Webhook was set"}

    # --- what the bots' users do ---

    def user_writes(self, token, chat_id, username, text):
        """A user writes `text` to the bot `token` in chat `chat_id`."""
        return self.update(token, "message", {
            "message_id": 1000 + self.next_update, "date": 0, "text": text,
            "chat": {"id": chat_id, "type": "private" if chat_id > 0 else "group"},
            "from": {"id": 77, "is_bot": False, "username": username}})

    def user_presses(self, token, message, data, username):
        """A user presses the button of `message` (a sendMessage body) whose callback data is `data`."""
        return self.update(token, "callback_query", {
            "id": f"cb{self.next_update}", "data": data, "chat_instance": "ci",
            "from": {"id": 77, "is_bot": False, "username": username},
            "message": {"message_id": 1, "date": 0, "text": message["text"],
                        "chat": {"id": int(message["chat_id"])}}})

    def update(self, token, kind, body):
        """Queues the update for getUpdates, or delivers it to the webhook; the webhook's status, or None."""
        with self.lock:
            bot = self.bot(token)
            update = {"update_id": self.next_update, kind: body}
            self.next_update += 1
            if not bot.webhook:
                bot.pending.append(update)
                return None
        return self.deliver(bot, update)

    def deliver(self, bot, update):
        hook = bot.webhook
        allowed = hook["allowed_updates"]
        if allowed is not None and not any(k in update for k in allowed):
            return None
        request = urllib.request.Request(hook["url"], data=json.dumps(update).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})
        if hook["secret_token"]:
            request.add_header("X-Telegram-Bot-Api-Secret-Token", hook["secret_token"])
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        try:
            with opener.open(request, timeout=30) as reply:
                status = reply.status
        except urllib.error.HTTPError as e:
            status = e.code
        with self.lock:
            bot.deliveries.append((update, status))
        return status

    def wait_edits(self, token, count, timeout=60):
        """The first `count` editMessageText bodies of bot `token`, once there are that many."""
        with self.lock:
            ok = self.lock.wait_for(lambda: len(self.bot(token).edits) >= count, timeout=timeout)
            edits = list(self.bot(token).edits)
        assert ok, f"bot {token!r} edited {edits!r}, waited for {count}"
        return edits[:count]

    def wait_sent(self, token, count, timeout=60):
        """The first `count` sendMessage bodies of bot `token`, once there are that many."""
        with self.lock:
            ok = self.lock.wait_for(lambda: len(self.bot(token).sent) >= count, timeout=timeout)
            sent = list(self.bot(token).sent)
        assert ok, f"bot {token!r} sent {sent!r}, waited for {count}"
        return sent[:count]
