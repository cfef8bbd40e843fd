// A loadable python3.dll that lacks the Py_Main entry.
extern "C" __declspec(dllexport) int Py_Initialize() { return 0; }
