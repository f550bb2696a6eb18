// The deliverables are linked from per-folder static libraries; a shared
// library target still needs one translation unit of its own.
