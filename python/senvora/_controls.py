"""Camera controls from a Lua control script: `cam.controls`."""
import os
from typing import TYPE_CHECKING, Dict, Iterator, List, MutableMapping, NamedTuple, Union

import SenvoraSDK as _sdk

from ._errors import ControlError

if TYPE_CHECKING:
    from ._camera import Camera


class ControlInfo(NamedTuple):
    """One control a script declares in its `controls` array."""
    func: str      #: the Lua function that applies it (the key in cam.controls)
    name: str      #: display name
    min: int       #: lowest value the function receives
    max: int       #: highest value the function receives
    step: int      #: step for a user interface
    default: int   #: value the control starts at (as far as this package knows)


def describe_controls(script: str, name: str = "<controls>") -> List[ControlInfo]:
    """The controls a Lua control script declares (its global `controls`
    array, read in a scratch interpreter that reaches no board). Raises
    ControlError when the script does not load (the library logs why)."""
    count, found = _sdk.Py_Senvora_describeControls(script)
    if count < 0:
        raise ControlError(-1, "load control script %s" % name,
                           "the script does not load (the library logged the Lua error)")
    return [ControlInfo(d["func"], d["name"], d["min"], d["max"], d["step"], d["default"]) for d in found]


class Controls(MutableMapping[str, int]):
    """The camera's controls, by Lua function name, with the last value set
    (each declared control starts at its default):

        cam.controls["exposure"] = 5000      # calls exposure(5000), clamped
        cam.controls["exposure"]             # 5000
        cam.controls.read("exposure")        # asks the script's get function
        cam.controls.info("exposure")        # ControlInfo(..., min=1, max=65535, ...)

    Setting a function that the script defines without declaring it calls it
    unclamped. A control whose function is missing or raises an error raises
    ControlError. Load a script with Camera(controls=PATH) or `load()`."""

    def __init__(self, camera: "Camera") -> None:
        self._camera = camera
        self._info: Dict[str, ControlInfo] = {}
        self._values: Dict[str, int] = {}

    def load(self, path: Union[str, "os.PathLike[str]"]) -> List[ControlInfo]:
        """Loads the Lua control script at path into the camera: its top-level
        code runs once, its declared controls (and their limits) replace
        those of an earlier script. Returns the declared controls."""
        with open(path, encoding="utf-8") as f:
            text = f.read()
        return self.load_script(text, os.fspath(path))

    def load_script(self, text: str, name: str = "<controls>") -> List[ControlInfo]:
        """As load(), from the script's text."""
        # One run, on the board: what it declares is registered from it.
        count, found = _sdk.Py_Senvora_loadCtrls(self._camera.handle, text)
        if count < 0:
            raise ControlError(-1, "load control script %s" % name,
                               "the script does not load or its top-level code failed "
                               "(the library logged the Lua error)")
        info = [ControlInfo(d["func"], d["name"], d["min"], d["max"], d["step"], d["default"]) for d in found]
        self._info = {c.func: c for c in info}
        self._values = {c.func: c.default for c in info}
        return info

    def read(self, func: str) -> int:
        """Reads control func's current value from the board, through the
        function its declaration names under `get` (`{ func = "exposure",
        get = "get_exposure", ... }`), and remembers it. Raises ControlError
        when the control cannot be read (no get function, a Lua error, no
        number returned; the library logs why)."""
        result, value = _sdk.Py_Senvora_getCtrl(self._camera.handle, func)
        if result != 0:
            raise ControlError(-1, "read control %s" % func,
                               "the control cannot be read (the library logged why)")
        self._values[func] = value
        return value

    def info(self, func: str) -> ControlInfo:
        """The declaration of control func (KeyError when the script declares
        no such control)."""
        return self._info[func]

    def describe(self) -> List[ControlInfo]:
        """Every declared control, in declaration order."""
        return list(self._info.values())

    def __getitem__(self, func: str) -> int:
        return self._values[func]

    def __setitem__(self, func: str, value: int) -> None:
        value = int(value)
        if _sdk.Py_Senvora_setCtrl(self._camera.handle, func, value) != 0:
            raise ControlError(-1, "set control %s = %d" % (func, value),
                               "the control function is missing or raised an error "
                               "(the library logged the Lua error)")
        c = self._info.get(func)
        if c is not None:
            value = min(max(value, c.min), c.max)
        self._values[func] = value

    def __delitem__(self, func: str) -> None:
        raise TypeError("controls cannot be removed")

    def __iter__(self) -> Iterator[str]:
        return iter(self._values)

    def __len__(self) -> int:
        return len(self._values)

    def __repr__(self) -> str:
        return "<senvora.Controls %r>" % (self._values,)
