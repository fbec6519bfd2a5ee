// Inline icons, bundled with the page (nothing is fetched at run time).

import type { JSX } from 'preact';

type IconProps = JSX.SVGAttributes<SVGSVGElement> & { size?: number };

function Svg({ size = 16, children, ...rest }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false" {...rest}>
      {children}
    </svg>
  );
}

export function Logo({ size = 22 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" focusable="false">
      <rect x="1" y="1" width="30" height="30" rx="8" fill="#101010" stroke="#d97b30" stroke-width="2" />
      <path d="M21.5 10.5c-1.2-1.3-3-2-5.3-2-3.2 0-5.4 1.6-5.4 4.1 0 5.4 10.9 3.1 10.9 8.4 0 2.5-2.3 4.3-5.6 4.3-2.5 0-4.6-.9-5.9-2.5"
        fill="none" stroke="#e69552" stroke-width="2.6" stroke-linecap="round" />
      <circle cx="16" cy="16" r="1.8" fill="#d97b30" />
    </svg>
  );
}

export const MinimiseIcon = () => <Svg size={14}><path d="M5 12h14" /></Svg>;
export const MaximiseIcon = () => <Svg size={14}><rect x="5" y="5" width="14" height="14" rx="1.5" /></Svg>;
export const CloseIcon = ({ size = 14 }: { size?: number }) => <Svg size={size}><path d="M6 6l12 12M18 6L6 18" /></Svg>;
export const PlayIcon = () => <Svg><path d="M7 5l12 7-12 7z" /></Svg>;
export const StopIcon = () => <Svg><rect x="6" y="6" width="12" height="12" rx="1.5" /></Svg>;
export const MapIcon = () => <Svg><path d="M9 4L3 6v14l6-2 6 2 6-2V4l-6 2-6-2z" /><path d="M9 4v14M15 6v14" /></Svg>;
export const PinIcon = () => <Svg><path d="M12 21s-7-6.2-7-11a7 7 0 0114 0c0 4.8-7 11-7 11z" /><circle cx="12" cy="10" r="2.5" /></Svg>;
export const UsersIcon = () => <Svg><circle cx="9" cy="8" r="3.5" /><path d="M2.5 20c.8-3.6 3.4-5.5 6.5-5.5s5.7 1.9 6.5 5.5" /><path d="M16 4.8a3.5 3.5 0 010 6.4M18.5 14.8c1.6.8 2.6 2.5 3 5.2" /></Svg>;
export const SaveIcon = () => <Svg><path d="M5 4h11l3 3v13H5z" /><path d="M8 4v5h7V4M8 20v-6h8v6" /></Svg>;
export const WandIcon = () => <Svg><path d="M4 20L16 8M14 4v2M19 9h2M18 4l-1.5 1.5M13 8l3 3" /></Svg>;
export const DownloadIcon = () => <Svg><path d="M12 4v11M7 10l5 5 5-5M5 20h14" /></Svg>;
export const TrashIcon = () => <Svg><path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13" /></Svg>;
export const RefreshIcon = () => <Svg><path d="M20 11a8 8 0 10-2.3 5.7M20 4v7h-7" /></Svg>;
export const FolderIcon = () => <Svg><path d="M3 6h6l2 2h10v11H3z" /></Svg>;
export const SearchIcon = () => <Svg><circle cx="11" cy="11" r="6.5" /><path d="M20 20l-4.2-4.2" /></Svg>;
export const TargetIcon = () => <Svg><circle cx="12" cy="12" r="8" /><circle cx="12" cy="12" r="3" /><path d="M12 2v3M12 19v3M2 12h3M19 12h3" /></Svg>;
