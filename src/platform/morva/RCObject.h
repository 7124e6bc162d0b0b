// Base class that carries an intrusive reference count.
#ifndef MORVA_RCOBJECT_H
#define MORVA_RCOBJECT_H

namespace pelta {

// A reference count, 0 when an object is made. The count belongs to the object, not to
// its value: a copy starts again at 0 and assignment leaves the count alone. Nothing here
// deletes an object when its count drops; the holder that releases the last reference
// deletes it through the virtual destructor.
class RCObject {
 public:
  RCObject() = default;
  RCObject(const RCObject&) {}
  RCObject& operator=(const RCObject&) { return *this; }
  virtual ~RCObject() = default;

  int refCount() const { return _refCount; }
  // Adds one reference; returns the new count.
  int ref() { return ++_refCount; }
  // Drops one reference; returns the new count.
  int unref() { return --_refCount; }

 private:
  int _refCount = 0;
};

}  // namespace pelta

#endif  // MORVA_RCOBJECT_H
