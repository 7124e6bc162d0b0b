// Marks the functions and classes that libvelk exports; everything else is hidden.
#ifndef VELK_EXPORT_H
#define VELK_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define VELK_API __attribute__((visibility("default")))
#else
#define VELK_API
#endif

#endif  // VELK_EXPORT_H
