"""The command line of the feed: `zolvane-pack keys ...` and `zolvane-pack publish ...`."""
from typing import List


def add_commands(commands) -> None:
    sub = commands.add_parser(
        "keys",
        help="make or change a feed's signing keys (FEED/keys/N.json)",
        description="Writes the next version of the feed's trust chain, FEED/keys/N.json, "
        "signed by the root keys in KEYS; new private keys go into KEYS with mode 0600.",
    )
    actions = sub.add_subparsers(dest="action", metavar="ACTION")
    actions.required = True
    for name, text in (
        ("init", "the first keys: --root root keys, --threshold of them to sign, --release keys"),
        ("rotate", "new root keys in place of the old ones (a root key lost or stolen)"),
        ("add-release", "one more release key"),
        ("revoke-release", "take a release key out (stolen, lost, retired)"),
        ("renew", "the same keys with a new expiry (before the current one expires)"),
    ):
        action = actions.add_parser(name, help=text, description=text)
        action.add_argument("--feed", required=True, metavar="DIR", help="the feed folder")
        action.add_argument(
            "--key-dir", required=True, metavar="KEYS", help="the private keys, outside the feed"
        )
        if name in ("init", "rotate"):
            action.add_argument(
                "--root", type=int, default=3 if name == "init" else None, help="root keys to make"
            )
            action.add_argument(
                "--threshold",
                type=int,
                default=2 if name == "init" else None,
                help="root keys that must sign",
            )
        if name == "init":
            action.add_argument(
                "--release",
                type=int,
                default=1,
                help="release keys to make, all of them needed to sign a feed (default 1; "
                "two, kept apart, are recommended)",
            )
        action.add_argument(
            "--expires",
            default="365d",
            help="how long the new version is good: 365d, 30d (default 365d)",
        )
        if name == "revoke-release":
            action.add_argument(
                "--key", required=True, help="the key file, or the key's id or hex public key"
            )

    sub = commands.add_parser(
        "publish",
        help="publish a build into a feed folder that any HTTPS server serves",
        description="Writes the build's index, manifests and blobs into DIR, then DIR/feed.json, "
        "signed by the release key, last and in one step.",
    )
    sub.add_argument("--app", metavar="BUILD/NAME", help="the application folder that build made")
    sub.add_argument("--feed", required=True, metavar="DIR", help="the feed folder")
    sub.add_argument(
        "--key",
        required=True,
        action="append",
        metavar="RELEASE_KEY",
        help="a release key file (repeatable)",
    )
    sub.add_argument("--channel", default="stable", help="the channel (default stable)")
    sub.add_argument(
        "--expires", default="14d", help="how long the feed is good: 14d, 12h, 30m (default 14d)"
    )
    sub.add_argument(
        "--refresh",
        action="store_true",
        help="re-sign the current feed with a new expiry, no new release",
    )


def run(command: str, args: dict) -> List[str]:
    """Runs `keys` or `publish`; returns the lines to print."""
    if command == "keys":
        from . import keys
        from .publish import duration

        action, feed, key_dir = args["action"], args["feed"], args["key_dir"]
        expires = duration(args["expires"])
        if action == "init":
            made = keys.init(
                feed, key_dir, args["root"], args["threshold"], args["release"], expires
            )
        elif action == "rotate":
            made = keys.rotate(feed, key_dir, args["root"], args["threshold"], expires)
        elif action == "add-release":
            made = keys.add_release(feed, key_dir, expires)
        elif action == "renew":
            made = keys.renew(feed, key_dir, expires)
        else:
            made = keys.revoke_release(feed, key_dir, args["key"], expires)
        return ["made " + made]
    from .publish import publish

    return publish(
        args["app"], args["feed"], args["key"], args["channel"], args["expires"], args["refresh"]
    )


COMMANDS = ("keys", "publish")
