"""zolvane-pack: builds a Windows application folder, zip and MSI from Linux, and stages updates."""
