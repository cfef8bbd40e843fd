"""What the tests, the sample's tests and the benchmarks share: the Wine prefix, application
folders on the real Windows runtime, an independent reader of Windows program files, small
image builders and file-tree helpers. CTest puts the repository root on PYTHONPATH."""
