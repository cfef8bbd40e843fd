import json
import shutil
import os
with __import__("zolvane_stage").Start() as __start:  # the locks, and the update copied beside the installed tree before it is swapped in: docs/updates.md
    now_version_data = json.load(open("__version__", "r", encoding="utf-8"))
    if now_version_data.get("need_copy") and __start.may_apply(now_version_data):
        extract_to_folder = "./update"
        files_path = os.path.join(extract_to_folder, "update")
        for file in __start.staged(files_path):
            __start.say(print, file)
            if __start.is_folder(os.path.join(files_path, file)):
                if os.path.lexists(os.path.join("./site-packages", file)):
                    __start.remove(os.path.join("./site-packages", file))
                    __start.say(print, "copy file", os.path.join(files_path, file), os.path.join("./site-packages", file))
                    __start.copy(os.path.join(files_path, file), os.path.join("./site-packages", file))
                else:
                    __start.say(print, "copy file", os.path.join(files_path, file), os.path.join("./site-packages", file))
                    __start.copy(os.path.join(files_path, file), os.path.join("./site-packages", file))
            else:
                __start.say(print, "copy file", os.path.join(files_path, file), os.path.join("./site-packages", file))
                __start.copy(os.path.join(files_path, file), os.path.join("./site-packages", file))
    __start.commit({"version": now_version_data["version"], "need_copy": False})
if __start.idle:  # nothing was pending: json and shutil are bound when first read (docs/updates.md)
    del json, shutil

    def __getattr__(name):
        if name not in ("json", "shutil"):
            raise AttributeError("module %r has no attribute %r" % (__name__, name))
        globals()[name] = module = __import__(name)
        if "json" in globals() and "shutil" in globals():
            del globals()["__getattr__"]
        return module
applied = __start.update is not None  # whether this start applied an update: docs/application-folder.md
