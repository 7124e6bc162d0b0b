#ifndef VELK_IO_H
#define VELK_IO_H
#endif  // VELK_IO_H
