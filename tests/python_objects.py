"""Small Python objects that argument conversion calls into, shared by the tests."""


class Index:
    """An object that converts to an integer through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raising:
    """An object whose __index__ and __float__ raise the given exception."""

    def __init__(self, error):
        self.error = error

    # Without its old traceback, so that raising it again and again does not grow one.
    def __index__(self):
        raise self.error.with_traceback(None)

    def __float__(self):
        raise self.error.with_traceback(None)
