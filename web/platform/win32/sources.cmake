# Windows request object (COM): filled in by the Windows build.
