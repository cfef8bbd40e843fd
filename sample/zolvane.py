"""The POSIX sample's script: it takes in a staged update, then prints what the sample
application (sample_app, in site-packages, the Windows sample's own) sees."""

if __name__ == "__main__":  # spawned workers import this script as __mp_main__
    import delvarine  # noqa: F401  (importing it applies the staged update when one is pending)
    import multiprocessing

    import sample_app

    # Spawned workers start the launcher again, as on Windows.
    print("\n".join(sample_app.lines(multiprocessing.get_context("spawn"))))
