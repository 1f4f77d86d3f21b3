"""A small local account server for development, the demo and end-to-end tests.

It speaks the account server interface under /api/v1 that the client uses: accounts and
sessions, items, resumable uploads, permanent saves, the event stream, devices with their
certificate authority, LAN presence, folders, shares, the trash and administration.
"""
