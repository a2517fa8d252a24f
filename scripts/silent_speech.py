"""A speech server for Orca that makes no sound: what Orca speaks through it is
still written to Orca's debug log as SPEECH OUTPUT lines, the messages it
presents included (with speech switched off, Orca presents none of those).

The screen-reader check names this module as Orca's speech server factory and
puts its folder on Orca's module path; it runs inside Orca, on Debian's Python.
"""

from orca import speechserver


class SpeechServer(speechserver.SpeechServer):
    _active: "SpeechServer | None" = None

    @staticmethod
    def getFactoryName() -> str:
        return "silent"

    @staticmethod
    def getSpeechServers() -> list["SpeechServer"]:
        return [SpeechServer.getSpeechServer()]

    @staticmethod
    def getSpeechServer(info: object = None) -> "SpeechServer":
        if SpeechServer._active is None:
            SpeechServer._active = SpeechServer()
        return SpeechServer._active

    @staticmethod
    def shutdownActiveServers() -> None:
        SpeechServer._active = None

    def getInfo(self) -> list[str]:
        return ["silent", "silent"]

    def getVoiceFamilies(self) -> list[object]:
        return []
