"""The staging module: `zolvane_stage` in an application's site-packages, the tool's own copy
when the tool runs from its source tree."""
try:
    import zolvane_stage as stage
except ImportError:
    from zolvane_pack import stage  # noqa: F401
