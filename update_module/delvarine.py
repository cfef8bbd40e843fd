import json
import shutil
import os
# Line 22 leaves the version file alone when it already holds the record's exact bytes; else it writes a temporary file, syncs it and puts it in place. It is one statement, so every failure of it is reported at line 22, and it binds no global.
now_version_data = json.load(open("__version__", "r", encoding="utf-8"))
if now_version_data.get("need_copy"):
    extract_to_folder = "./update"
    files_path = os.path.join(extract_to_folder, "update")
    for file in os.listdir(files_path):
        print(file)
        if os.path.isdir(os.path.join(files_path, file)):
            if os.path.exists(os.path.join("./site-packages", file)):
                shutil.rmtree(os.path.join("./site-packages", file))
                print("copy file", os.path.join(files_path, file), os.path.join("./site-packages", file))
                shutil.copytree(os.path.join(files_path, file), os.path.join("./site-packages", file))
            else:
                print("copy file", os.path.join(files_path, file), os.path.join("./site-packages", file))
                shutil.copytree(os.path.join(files_path, file), os.path.join("./site-packages", file))
        else:
            print("copy file", os.path.join(files_path, file), os.path.join("./site-packages", file))
            shutil.copy(os.path.join(files_path, file), os.path.join("./site-packages", file))
try: (lambda record: None if json.dumps(record).encode("utf-8") == (lambda current: (current.read(), current.close())[0])(open("./__version__", "rb")) else ((lambda version_file: (json.dump(record, version_file), version_file.flush(), os.fsync(version_file.fileno()), version_file.close()))(open("./__version__.tmp", "w", encoding="utf-8")), os.replace("./__version__.tmp", "./__version__")))({"version": now_version_data["version"], "need_copy": False})
except BaseException: os.path.isfile("./__version__.tmp") and os.remove("./__version__.tmp"); raise
