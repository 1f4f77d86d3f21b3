// Line icons of the navigation, drawn in the current text colour.

function Icon({ children }) {
  return (
    <svg
      class="icon"
      viewBox="0 0 24 24"
      width="21"
      height="21"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export function InboxIcon() {
  return (
    <Icon>
      <path d="M4 13.5 6.2 5.8A2 2 0 0 1 8.1 4.5h7.8a2 2 0 0 1 1.9 1.3L20 13.5" />
      <path d="M4 13.5h4.5l1.5 2.5h4l1.5-2.5H20V18a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2z" />
    </Icon>
  );
}

export function DevicesIcon() {
  return (
    <Icon>
      <rect x="3" y="4.5" width="13" height="10" rx="1.8" />
      <path d="M6.5 19h6M9.5 14.5V19" />
      <rect x="17.5" y="8.5" width="4" height="11" rx="1.2" />
    </Icon>
  );
}

export function FolderIcon() {
  return (
    <Icon>
      <path d="M3.5 7.5a2 2 0 0 1 2-2h3.8l2 2.2h7.2a2 2 0 0 1 2 2v7.8a2 2 0 0 1-2 2h-13a2 2 0 0 1-2-2z" />
    </Icon>
  );
}

export function ShareIcon() {
  return (
    <Icon>
      <circle cx="17.5" cy="6" r="2.5" />
      <circle cx="6.5" cy="12" r="2.5" />
      <circle cx="17.5" cy="18" r="2.5" />
      <path d="m8.7 10.8 6.6-3.6M8.7 13.2l6.6 3.6" />
    </Icon>
  );
}

export function TrashIcon() {
  return (
    <Icon>
      <path d="M4.5 7h15M9.5 7V4.8h5V7M6.5 7l.9 12a1.8 1.8 0 0 0 1.8 1.6h5.6a1.8 1.8 0 0 0 1.8-1.6l.9-12" />
      <path d="M10.2 11v5.5M13.8 11v5.5" />
    </Icon>
  );
}

export function SettingsIcon() {
  return (
    <Icon>
      <path d="M20.98 9.99 L20.98 14.01 L18.74 14.54 L18.56 14.97 L19.77 16.93 L16.93 19.77 L14.97 18.56 L14.54 18.74 L14.01 20.98 L9.99 20.98 L9.46 18.74 L9.03 18.56 L7.07 19.77 L4.23 16.93 L5.44 14.97 L5.26 14.54 L3.02 14.01 L3.02 9.99 L5.26 9.46 L5.44 9.03 L4.23 7.07 L7.07 4.23 L9.03 5.44 L9.46 5.26 L9.99 3.02 L14.01 3.02 L14.54 5.26 L14.97 5.44 L16.93 4.23 L19.77 7.07 L18.56 9.03 L18.74 9.46Z" />
      <circle cx="12" cy="12" r="3" />
    </Icon>
  );
}
