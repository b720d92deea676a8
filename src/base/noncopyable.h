#pragma once

namespace quilloncloudpublish {

// Base for types that own a resource and must not be duplicated by accident.
class noncopyable {
  protected:
    noncopyable() = default;
    ~noncopyable() = default;

  public:
    noncopyable(const noncopyable&) = delete;
    noncopyable& operator=(const noncopyable&) = delete;
};

}  // namespace quilloncloudpublish
